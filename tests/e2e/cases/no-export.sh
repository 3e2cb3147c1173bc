#!/usr/bin/env bash
# A real DLL that Wine installs, without the engine's entry point: kelpack
# build refuses it, naming the export; in a package that another tool made
# (the engine put into a good package afterwards), verify reports it and the
# Loader fails with 249.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

# The 32-bit one: system32 holds 64-bit DLLs in a 64-bit prefix.
dll=$(to_unix "$system_x86\\version.dll")
[ -f "$dll" ] || fail "no $dll in the Wine prefix"
cp "$dll" "$work/not-an-engine.dll"
set +e
"$kelpack" build -o "$work/refused.exe" --engine "$work/not-an-engine.dll" --loader "$loader" \
  "$KEL_E2E_DATA/payload" > "$work/refused.out" 2>&1
built=$?
set -e
expect_eq "kelpack build's exit status" "$built" 1
expect_eq "kelpack build's message" "$(cat "$work/refused.out")" \
  "kelpack: $work/not-an-engine.dll: the engine does not export _KelRunInstallerW@8, the name the Loader calls it by; link the SDK's kel-engine.def, which exports KelRunInstallerW under that name (error 127, ERROR_PROC_NOT_FOUND)"
[ ! -e "$work/refused.exe" ] || fail "kelpack build left refused.exe"

build_package "$work/good.exe" "$engine" "$KEL_E2E_DATA/payload"
setup=$work/setup.exe
"$KEL_E2E_REENCODE" --engine "$work/not-an-engine.dll" "$work/good.exe" "$setup" || fail "swapping the engine"
set +e
"$kelpack" verify "$setup" > "$work/verify.out" 2>&1
verified=$?
set -e
expect_eq "kelpack verify's exit status" "$verified" 1
grep -q '^kelpack: .*: \.kelstub engine at file offset 0x[0-9A-F]*: the engine does not export _KelRunInstallerW@8, the name the Loader calls it by' \
  "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
expect_eq "verify's findings" "$(grep -c 'at file offset' "$work/verify.out")" 1

run_setup no-export "$setup"
expect_eq "exit code" "$status" 249
expect_message no-export '^Error 127 while retrieving KelRunInstaller\(\) entry point from C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
expect_temp_file_in_message_gone no-export
echo "PASS [$label]"
