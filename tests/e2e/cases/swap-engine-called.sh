#!/usr/bin/env bash
# Swapped while A's engine is being called, before it has opened /d:.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

make_swap_packages
run_swap run called "$work/B.exe" "$setup" "$L" "$T"
expect_eq "engine that ran" "$(sed -n 's/^engine: //p' "$log")" A
expect_eq "engine command line" "$(sed -n 's/^command line: //p' "$log")" "/package:A  $L $T $d"
expect_eq "package the engine found at /d:" "$(which_package "$target/setup-as-read.exe" A.exe B.exe)" A.exe
expect_eq "exit code" "$status" 0
expect_no_debug_output run
expect_swap run 32 32
expect_eq "setup file after the run" "$(which_package "$setup" A.exe B.exe)" A.exe
echo "PASS [$label]"
