#!/usr/bin/env bash
# Regenerates the foreign-encoder fixtures of this folder (see README.md):
# an entry stream built from fixed text, compressed by lzip and by the LZMA
# SDK's lzma_alone with its end marker. Needs lzip and lzma-alone (Debian).
set -euo pipefail
cd "$(dirname "$0")"

le() {  # le VALUE BYTES: VALUE as BYTES little-endian bytes
  local v=$1 n=$2 i
  for ((i = 0; i < n; i++)); do
    printf "\\$(printf '%03o' $(( (v >> (8 * i)) & 255 )))"
  done
}

header() {  # header ID SIZE ATTRIBUTES
  printf 'kle3'; le 0 4; le "$1" 8; le "$2" 8
  le $((0x01D9000000000001)) 8   # Timestamp
  le $((0x01D9123456789ABC)) 8   # LastWriteTime
  le "$3" 4; le 0 4; le 0 8; le 0 8
}

seq 1 6000 >data1.tmp
{ yes 'foreign encoders write LZMA1 too' || true; } | head -c 3001 >data2.tmp
{
  header $((0x0000000000000101)) "$(stat -c %s data1.tmp)" 0
  cat data1.tmp
  header $((0x0000000000000102)) "$(stat -c %s data2.tmp)" 1
  cat data2.tmp
} >entrystream.bin
rm -f data1.tmp data2.tmp

lzip -9 -c entrystream.bin >foreign.lz
lzma_alone e entrystream.bin foreign.lzma -eos >/dev/null 2>&1
ls -l entrystream.bin foreign.lz foreign.lzma
