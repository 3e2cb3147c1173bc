#!/usr/bin/env bash
# The .kelstub archive's magic overwritten: the engine cannot be extracted,
# the run fails with 249 and leaves no engine file.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

setup=$work/setup.exe
build_package "$setup" "$engine" "$KEL_E2E_DATA/payload"
offset=$(kelstub_offset "$setup")
# ArchiveHeader.Magic stands 16 bytes into the archive.
printf 'XXXX' | dd of="$setup" bs=1 seek=$(( offset + 16 )) conv=notrunc status=none
run_setup corrupt "$setup"
expect_eq "exit code" "$status" 249
expect_message corrupt '^Error 13 while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
expect_temp_file_in_message_gone corrupt
echo "PASS [$label]"
