#!/usr/bin/env bash
# The setup's folder swapped once the sample engine is loaded, before it is
# called: /d: names B by then. The engine proves that the file it holds is
# not the running image and refuses, installing nothing, never B's payload.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

make_swap_packages
# A mark that passes the sample engine's options (one that starts with '/'
# would be refused as an unknown option).
build_package "$work/A-install.exe" "$engine" "$work/payload-A" --arguments package=A
cp "$work/A-install.exe" "$setup"
move_setup_into_folder
run_swap run folder:loaded "$work/B.exe" "$setup" "$L" "$T"
expect_eq "engine command line" "$(logged_command_line "$log")" "package=A  $L $T $d"
grep -q "is not the running setup: nothing installed" "$log" || fail "the engine did not refuse: $(cat "$log")"
expect_eq "exit code" "$status" $((1006 & 255))  # the host sees the low byte
expect_no_debug_output run
[ -z "$(ls -A "$target")" ] || fail "something was installed: $(ls -A "$target")"
expect_engine_file_gone "$log"
expect_swap run 0 0
expect_eq "setup file in the moved folder" "$(which_package "$work/package.old/setup.exe" A-install.exe B.exe)" A-install.exe
echo "PASS [$label]"
