#!/usr/bin/env bash
# The installing setup's memory does not follow the package's size. The image
# maps one page of .kelarch and the engine reads the payload through the file
# it holds, so a setup with 32 MiB of incompressible payload peaks (the VmHWM
# of its process, which Wine names after the file) within its decoder's
# dictionary and a few MiB of one with a payload that packs to nothing; the
# same package in the earlier form, whose image maps the payload, peaks its
# whole size higher (which shows that the measurement would see a payload read into
# memory), and still installs. A setup file of 3.5 GiB, beyond what a 32-bit
# process could map, starts and installs. KEL_BENCH_LARGE=1 makes the payload
# 1 GiB (KEL_E2E_MEMORY_MIB names another size).
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

mib=${KEL_E2E_MEMORY_MIB:-32}
[ "${KEL_BENCH_LARGE:-0}" != 1 ] || mib=${KEL_E2E_MEMORY_MIB:-1024}
dictionary_kib=8192  # kelpack's default
target_windows='C:\kel-e2e\memory'
target=$(to_unix "$target_windows")
# Names of their own in each kind of prefix: the processes are found by name.
tag=${wine_arch#win}

# peak_rss SETUP: runs SETUP under Wine; $status is its exit code and $peak
# the highest VmHWM (KiB) its process showed while it ran (peak_memory.py).
peak_rss() {
  local name result
  name=$(basename "$1")
  rm -rf "$target"
  result=$(python3 "$top/tests/e2e/peak_memory.py" "$name" "$wine_run" "$1" | tail -n 1)
  status=${result% *}
  peak=${result#* }
  [ "$peak" -gt 0 ] || fail "$name: its process was never seen (exit code $status)"
}

mkdir "$work/tiny" "$work/big"
echo "one line" > "$work/tiny/hello.txt"
# Zeros that pack to nothing: the setup lives long enough to be read.
head -c $((4 << 20)) /dev/zero > "$work/tiny/zeros.bin"
head -c $((mib << 20)) /dev/urandom > "$work/big/blob.bin"
echo "one line" > "$work/big/hello.txt"
tiny=$work/m$tag-tiny.exe
big=$work/m$tag-big.exe
earlier=$work/m$tag-earlier.exe
grown=$work/m$tag-grown.exe
build_package "$tiny" "$engine" "$work/tiny" --arguments "/target:$target_windows"
# One stream, as the earlier form holds it: a payload in blocks is decoded
# on several threads, each with a dictionary of its own.
build_package "$big" "$engine" "$work/big" --arguments "/target:$target_windows" --preset 0 --block-size 4G
"$KEL_E2E_REENCODE" --map-payload "$big" "$earlier"
"$kelpack" verify "$earlier" > "$work/verify.out" 2>&1 || fail "the earlier form does not verify: $(cat "$work/verify.out")"
package_kib=$(( $(stat -c %s "$big") >> 10 ))

peak_rss "$tiny"
expect_eq "tiny: exit code" "$status" 0
diff -r "$work/tiny" "$target" || fail "tiny: installed files differ"
tiny_peak=$peak
peak_rss "$big"
expect_eq "big: exit code" "$status" 0
diff -r "$work/big" "$target" || fail "big: installed files differ"
big_peak=$peak
peak_rss "$earlier"
expect_eq "earlier form: exit code" "$status" 0
diff -r "$work/big" "$target" || fail "earlier form: installed files differ"
earlier_peak=$peak
rm -rf "$earlier" "$work/big" "$target"  # the machine's disk is shared
echo "peak VmHWM: tiny $tiny_peak KiB, $mib MiB payload ($package_kib KiB package) $big_peak KiB," \
  "the same mapped with the image $earlier_peak KiB"
echo "beyond the tiny setup: $(( (big_peak - tiny_peak) >> 10 )) MiB against" \
  "$(( (earlier_peak - tiny_peak) >> 10 )) MiB; ratio $(awk "BEGIN {printf \"%.3f\", $big_peak / $earlier_peak}")"

# The dictionary is the decoder's; 4 MiB covers the buffers and the hashing.
[ $(( big_peak - tiny_peak )) -le $(( dictionary_kib + 4096 )) ] ||
  fail "the $mib MiB payload's setup peaked $(( big_peak - tiny_peak )) KiB above the tiny one's"
[ $(( earlier_peak - tiny_peak )) -ge $(( package_kib * 3 / 4 )) ] ||
  fail "the earlier form peaked only $(( earlier_peak - tiny_peak )) KiB above the tiny setup: the measurement is blind"

# 3.5 GiB: the tiny package's archive and zeros to there (a sparse file).
"$KEL_E2E_REENCODE" --grow-payload $(( 3584 << 20 )) "$tiny" "$grown"
rm -rf "$target"
set +e
"$wine_run" "$grown"
status=$?
set -e
expect_eq "3.5 GiB setup: exit code" "$status" 0
diff -r "$work/tiny" "$target" || fail "3.5 GiB setup: installed files differ"
echo "3.5 GiB setup file: installed"
rm -rf "$grown" "$big" "$target"
echo "PASS [$label]"
