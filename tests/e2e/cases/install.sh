#!/usr/bin/env bash
# The sample engine installs a payload with every file, folder, last-write
# time and attribute as the payload has them, and gets its command line as
# the Loader builds it from the package's Arguments, its trailer and the
# user's arguments; the trailer is data, the log is the user's.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
mkdir "$payload/empty folder"
seq 1 40000 > "$payload/docs/big.txt"  # more than three decoding chunks
# Incompressible bytes: a trailer needs a package of 64 KiB or more.
mkdir "$payload/bin"
head -c 70000 /dev/urandom > "$payload/bin/random.bin"
# Distinct times, down to the 100 ns that a FILETIME holds.
i=0
while IFS= read -r -d '' f; do
  touch -d "@$((1600000000 + i * 86413)).$(printf '%07d' $(( (i * 1234567) % 10000000 )))" "$f"
  i=$((i + 1))
done < <(find "$payload" -mindepth 1 -type f -print0 | sort -z)
"$KEL_E2E_ATTRIBUTES" "$payload/readme.txt" 0x1  # read-only
target_windows='C:\kel-e2e\install'
target=$(to_unix "$target_windows")
rm -rf "$target"

setup=$work/setup.exe
log=$work/engine.log
build_package "$setup" "$engine" "$payload" --arguments "/target:$target_windows"
"$kelpack" tag "$setup" --trailer "campaign=spring" > /dev/null

# Twice: the second run installs over the first, read-only file included.
for run in first second; do
  run_setup "$run" "$setup" alpha "/log:$(to_windows "$log")" beta
  expect_eq "$run run: exit code" "$status" 0
  expect_no_debug_output "$run"
  expect_eq "$run run: engine command line" "$(logged_command_line "$log")" \
    "/target:$target_windows campaign=spring alpha /log:$(to_windows "$log") beta /d:\"$(to_windows "$setup")\""
  expect_engine_file_gone "$log"
  grep -q '^result: 0$' "$log" || fail "$run run: engine log has no success: $(cat "$log")"
done

expect_installed "$payload" "$target" %.9Y
[ "$(( 0$(stat -c %a "$target/empty.txt") & 0200 ))" -ne 0 ] || fail "empty.txt became read-only"
# A per-machine installation makes its target with an access list of its own
# (administrators and SYSTEM in full, users reading). Wine keeps a folder's
# access list only as its Unix mode, where it leaves everyone else nothing; a
# folder made with the inherited one would let them read (755).
mode=$(stat -c %a "$target")
[ "$(( 0$mode & 07 ))" -eq 0 ] || fail "the target was made without its access list (mode $mode)"
echo "installed $(find "$target" -type f | wc -l) files into $target_windows"
echo "PASS [$label]"
