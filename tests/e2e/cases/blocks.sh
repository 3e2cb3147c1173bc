#!/usr/bin/env bash
# A payload in several blocks installs exactly, decoded on several threads;
# a package whose second block is damaged leaves nothing installed and the
# log names the file; and the same payload in one stream, as packages of the
# earlier form hold it, installs the same.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
mkdir -p "$payload/bin" "$payload/data/more"
# Several blocks of 64 KiB: incompressible files, and text that is not.
for i in 1 2 3 4 5; do head -c $((50000 + i * 7000)) /dev/urandom > "$payload/bin/part$i.bin"; done
seq 1 30000 > "$payload/data/numbers.txt"
seq 7 50000 > "$payload/data/more/numbers2.txt"
"$KEL_E2E_ATTRIBUTES" "$payload/readme.txt" 0x1  # read-only

setup=$work/blocks.exe
build_package "$setup" "$engine" "$payload" --block-size 64K
blocks=$("$kelpack" inspect "$setup" | sed -n 's/^  and \([0-9]*\) blocks of files behind it, at \(.*\);.*/\1 \2/p')
[ "$(echo "$blocks" | cut -d' ' -f1)" -ge 3 ] 2>/dev/null || fail "not a payload in blocks: $("$kelpack" inspect "$setup")"
"$kelpack" verify "$setup" > "$work/verify.out" 2>&1 || fail "verify: $(cat "$work/verify.out")"
# The tools read every block: files, extract, and one entry of the last block by its id.
"$kelpack" extract "$setup" -o "$work/extracted" > /dev/null || fail "extract"
diff -r "$payload" "$work/extracted" > "$work/diff.out" || fail "extracted files differ: $(cat "$work/diff.out")"
id=$("$kelpack" files --json "$setup" | python3 -c '
import json, sys
print([f["id"] for f in json.load(sys.stdin)["files"] if f["path"] == "readme.txt"][0])')
"$kelpack" archive extract --section .kelarch --id "$id" -o "$work/readme.txt" "$setup" > /dev/null ||
  fail "archive extract of an entry in the last block"
cmp "$payload/readme.txt" "$work/readme.txt" || fail "the entry of the last block differs"

target=$work/target
log=$work/engine.log
run_setup install "$setup" "/target:$(to_windows "$target")" "/log:$(to_windows "$log")"
expect_eq "exit code" "$status" 0
expect_no_debug_output install
expect_installed "$payload" "$target" %Y
grep -q '^decoding [0-9]* blocks on up to [0-9]* threads$' "$log" || fail "the log does not tell the blocks: $(cat "$log")"

# One compressed byte in the middle of the second block of files changed.
damaged=$work/damaged.exe
cp "$setup" "$damaged"
second=$(echo "$blocks" | cut -d' ' -f3)
third=$(echo "$blocks" | cut -d' ' -f4)
at=$(( (second + third) / 2 ))
byte=$(od -An -tu1 -j "$at" -N1 "$damaged" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0x20 )))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none
target2=$work/target2
log2=$work/damaged.log
run_setup damaged "$damaged" "/target:$(to_windows "$target2")" "/log:$(to_windows "$log2")"
[ "$status" -eq 23 ] || [ "$status" -eq 30 ] || [ "$status" -eq 13 ] || fail "damaged: exit code $status"
[ ! -e "$target2" ] && [ ! -e "$target2.kel-staging" ] ||
  fail "a refused installation left files: $(find "$work" -path "$target2*")"
grep -qF "$(to_windows "$target2").kel-staging\\bin\\part" "$log2" ||
  grep -qF "$(to_windows "$target2").kel-staging\\data\\" "$log2" ||
  fail "the log does not name a file of the damaged block: $(cat "$log2")"
grep -q "^failed: .*: error $status " "$log2" || fail "the log does not give the failure's code: $(cat "$log2")"
grep -q '^nothing installed' "$log2" || fail "the log does not say nothing was installed: $(cat "$log2")"

# The same payload in one stream.
single=$work/single.exe
build_package "$single" "$engine" "$payload"
"$kelpack" inspect "$single" | grep -q 'blocks of files behind it' && fail "a small payload was cut into blocks"
target3=$work/target3
run_setup single "$single" "/target:$(to_windows "$target3")"
expect_eq "one stream: exit code" "$status" 0
expect_installed "$payload" "$target3" %Y
echo "PASS [$label]"
