#!/usr/bin/env bash
# Swapped before the Loader's first instruction: the system mapped A, B is
# at the path. The Loader cannot show that the file it would extract from
# is its image, so it refuses, and no engine runs.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

make_swap_packages
run_swap run suspended "$work/B.exe" "$setup" "$L" "$T"
[ ! -e "$log" ] || fail "an engine ran under A's image, having read package" \
  "$(which_package "$target/setup-as-read.exe" A.exe B.exe) at /d:: $(cat "$log")"
expect_eq "exit code" "$status" 249
expect_message run '^Error [1-9][0-9]* while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
expect_temp_file_in_message_gone run
# Nothing held the file before the process ran.
expect_swap run 0 0
echo "PASS [$label]"
