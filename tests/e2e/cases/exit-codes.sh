#!/usr/bin/env bash
# /exitcode: from the signed "Arguments" and from the user, the later one
# winning; the trailer's never counts (it lies outside the signature), in
# either of its forms, though the Loader still passes it.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

setup=$work/setup.exe
payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
# Incompressible bytes: a trailer needs a package of 64 KiB or more.
head -c 70000 /dev/urandom > "$payload/random.bin"
build_package "$setup" "$engine" "$payload" --arguments "/exitcode:0"
d="/d:\"$(to_windows "$setup")\""
log=$work/engine.log
L="/log:$(to_windows "$log")"

run_setup arguments "$setup" "$L"
expect_eq "exit code from the Arguments string" "$status" 0
expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0  $L $d"

"$kelpack" tag "$setup" --trailer "/exitcode:1" > /dev/null
run_setup trailer "$setup" "$L"
expect_eq "exit code with one in the trailer" "$status" 0
expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:1 $L $d"
grep -qx 'trailer (data, not options): /exitcode:1' "$log" || fail "the trailer is not logged as data: $(cat "$log")"
expect_engine_file_gone "$log"

run_setup user "$setup" "$L" /exitcode:249
expect_eq "exit code from the user's arguments" "$status" 249
expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:1 $L /exitcode:249 $d"
expect_engine_file_gone "$log"

"$kelpack" tag "$setup" --trailer "/exitcode:7" --utf16 > /dev/null
run_setup utf16-trailer "$setup" "$L"
expect_eq "exit code with one in a UTF-16 trailer" "$status" 0
expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:7 $L $d"

# No user arguments: an empty field between its two spaces; the log from
# "Arguments".
build_package "$setup" "$engine" "$payload" --arguments "/exitcode:3 $L"
"$kelpack" tag "$setup" --trailer "campaign=7 /exitcode:9" > /dev/null
run_setup no-user-arguments "$setup"
expect_eq "exit code without user arguments" "$status" 3
expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:3 $L campaign=7 /exitcode:9  $d"
for run in arguments trailer user no-user-arguments utf16-trailer; do expect_no_debug_output "$run"; done
echo "PASS [$label]"
