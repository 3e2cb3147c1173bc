#!/usr/bin/env bash
# A real DLL that Wine installs, without the engine's entry point.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

dll=$prefix/drive_c/windows/system32/version.dll
[ -f "$dll" ] || fail "no $dll in the Wine prefix"
cp "$dll" "$work/not-an-engine.dll"
setup=$work/setup.exe
build_package "$setup" "$work/not-an-engine.dll" "$KEL_E2E_DATA/payload"
run_setup no-export "$setup"
expect_eq "exit code" "$status" 249
expect_message no-export '^Error 127 while retrieving KelRunInstaller\(\) entry point from C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
expect_temp_file_in_message_gone no-export
echo "PASS [$label]"
