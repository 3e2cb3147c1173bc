#!/usr/bin/env bash
# One flipped bit of .kelstub's compressed data that decodes without an
# error to an engine of the entry's size with other bytes (engine_flip.py
# finds it). Only the end of the stream gives it away: 249, nothing runs.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

setup=$work/setup.exe
build_package "$setup" "$engine" "$KEL_E2E_DATA/payload"
offset=$(kelstub_offset "$setup")
python3 "$(dirname "$0")/../engine_flip.py" "$setup" "$offset" ||
  fail "no flip of .kelstub decodes to another engine of the same size"
run_setup damaged "$setup"
expect_eq "exit code" "$status" 249
expect_message damaged '^Error (13|30) while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
expect_temp_file_in_message_gone damaged
echo "PASS [$label]"
