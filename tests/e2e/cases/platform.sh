#!/usr/bin/env bash
# The platform a package is for, decided before anything is written. An x64
# package in a 64-bit prefix installs into the native Program Files and
# registers in the registry's 64-bit view, and its registered uninstaller
# removes it from there; given the system folder, it goes to the native one;
# in a 32-bit prefix it is refused with 1633 and
# leaves nothing. A package whose minimum Windows is above the prefix's is
# refused with 1150 in both.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code='{3C7E5B2A-9D41-4E8F-A6B0-51D2C3E4F607}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
name='Kel Platform Test'
native_windows="$program_files_native\\$name"
x86_windows="$program_files\\$name"
log=$work/engine.log
L="/log:$(to_windows "$log")"
payload=$work/payload
mkdir -p "$payload/bin"
echo "a 64-bit program's file" > "$payload/bin/tool.txt"

clean() {
  wine_reg64 delete "$key" /f > /dev/null 2>&1 || true
  wine_reg delete "$key" /f > /dev/null 2>&1 || true
  rm -rf "$(to_unix "$native_windows")" "$(to_unix "$x86_windows")"
}
nothing_written() {  # WHAT
  [ ! -e "$(to_unix "$native_windows")" ] && [ ! -e "$(to_unix "$x86_windows")" ] ||
    fail "$1: a folder of the product was made"
  ! wine_reg64 query "$key" > /dev/null 2>&1 && ! wine_reg query "$key" > /dev/null 2>&1 ||
    fail "$1: the product was registered"
}
clean
build_product "$work/x64.exe" "$engine" "$payload" --product-name "$name" --product-code "$code" \
  --architecture x64
"$kelpack" inspect --json "$work/x64.exe" > "$work/inspect.json" || fail "inspect: $(cat "$work/inspect.json")"
grep -q '"platform": *{ *"architecture": *"x64", *"minimumWindows": *null *}' <(tr -d '\n' < "$work/inspect.json") ||
  fail "inspect does not show the architecture: $(cat "$work/inspect.json")"

run_setup x64 "$work/x64.exe" /quiet "$L"
if [ "$wine_arch" = win32 ]; then
  expect_eq "x64 in a 32-bit prefix: exit code" "$status" $((1633 & 255))
  grep -qF "refused: a package for 64-bit (x64) Windows cannot run on 32-bit (x86) Windows: nothing installed" "$log" ||
    fail "the refusal is not logged: $(cat "$log")"
  grep -q '^result: 1633' "$log" || fail "the result is not 1633: $(cat "$log")"
  nothing_written "x64 in a 32-bit prefix"
else
  expect_eq "x64 in a 64-bit prefix: exit code" "$status" 0
  [ -f "$(to_unix "$native_windows")/bin/tool.txt" ] || fail "not in the native Program Files: $(cat "$log")"
  [ ! -e "$(to_unix "$x86_windows")" ] || fail "a folder was made in the x86 Program Files"
  location=$(wine_reg64 query "$key" /v InstallLocation 2> /dev/null | tr -d '\r' | sed -n 's/^ *InstallLocation *REG_SZ *//p')
  expect_eq "the 64-bit view's InstallLocation" "$location" "$native_windows"
  ! wine_reg query "$key" > /dev/null 2>&1 || fail "registered in the 32-bit view (WOW6432Node) too"
  quiet=$(wine_reg64 query "$key" /v QuietUninstallString | tr -d '\r' | sed -n 's/^ *QuietUninstallString *REG_SZ *//p')
  expect_eq "the uninstall string" "$quiet" "\"$native_windows\\uninstall.exe\" /uninstall /quiet /kel-registry64"
  # The registered string, as the list of installed programs runs it; the
  # uninstaller's copy goes on after it has ended.
  "$wine_run" "$(to_unix "$native_windows")/uninstall.exe" /uninstall /quiet /kel-registry64 "$L" ||
    fail "the uninstaller failed: $(cat "$log")"
  for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && break; sleep 0.1; done
  grep -qF "unregistered $code" "$log" || fail "the uninstaller did not unregister: $(cat "$log")"
  nothing_written "after the uninstall"

  # Into the system folder: the native one, not the SysWOW64 that the 32-bit
  # setup's own view of it is.
  system_target='C:\windows\system32\kel-e2e-platform'
  rm -rf "$(to_unix "$system_target")" "$(to_unix 'C:\windows\syswow64\kel-e2e-platform')"
  run_setup system "$work/x64.exe" /quiet "/target:$system_target" "$L"
  expect_eq "x64 into the system folder: exit code" "$status" 0
  [ -f "$(to_unix "$system_target")/bin/tool.txt" ] || fail "not in the native system folder: $(cat "$log")"
  [ ! -e "$(to_unix 'C:\windows\syswow64\kel-e2e-platform')" ] || fail "redirected into syswow64"
  grep -qF 'is written as C:\windows\Sysnative\kel-e2e-platform' "$log" || fail "the native path is not logged: $(cat "$log")"
  clean
  rm -rf "$(to_unix "$system_target")"
fi

clean
build_product "$work/new.exe" "$engine" "$payload" --product-name "$name" --product-code "$code" \
  --minimum-windows 99.0
run_setup newer "$work/new.exe" /quiet "$L"
expect_eq "a newer minimum: exit code" "$status" $((1150 & 255))
grep -q "^refused: Windows [0-9.]* is older than the package's minimum: nothing installed" "$log" ||
  fail "the refusal is not logged: $(cat "$log")"
nothing_written "a newer minimum"
