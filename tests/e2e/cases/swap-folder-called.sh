#!/usr/bin/env bash
# The setup's folder renamed and a folder with B put at its name while A's
# engine is being called, once the Loader holds the file (Wine lets a
# folder that holds an open file be renamed). The engine that runs is A's,
# extracted through the hold; the recording engine reads /d: by path and
# proves nothing, so it reads B: what the sample engine's proof refuses.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

make_swap_packages
move_setup_into_folder
run_swap run folder:called "$work/B.exe" "$setup" "$L" "$T"
expect_eq "engine that ran" "$(sed -n 's/^engine: //p' "$log")" A
expect_eq "engine command line" "$(sed -n 's/^command line: //p' "$log")" "/package:A  $L $T $d"
expect_eq "package the engine found at /d:" "$(which_package "$target/setup-as-read.exe" A.exe B.exe)" B.exe
expect_eq "exit code" "$status" 0
expect_no_debug_output run
expect_swap run 0 0
expect_eq "setup file in the moved folder" "$(which_package "$work/package.old/setup.exe" A.exe B.exe)" A.exe
echo "PASS [$label]"
