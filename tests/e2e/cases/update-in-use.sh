#!/usr/bin/env bash
# Updates while the earlier version's libraries are loaded by a program:
# a loaded library can be moved but not deleted. One the new version
# replaces and one it drops each stay in an aside folder until the next
# start of the system, and neither folder stands in a later update's way.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F43}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\in-use\app'
target=$(to_unix "$target_windows")
holder=$win/tests/e2e/holder/kel-e2e-holder.exe
log=$work/engine.log
L="/log:$(to_windows "$log")"

# The first version holds lib.dll and old.dll; the second replaces lib.dll
# and drops old.dll.
install_first_version() {
  wine_reg delete "$key" /f > /dev/null 2>&1 || true
  rm -rf "$(to_unix 'C:\kel-e2e\in-use')"
  mkdir -p "$work/v1" "$work/v2"
  echo "a, first version" > "$work/v1/a.txt"
  cp "$engine" "$work/v1/lib.dll"
  cp "$win/examples/sdk-engine/sdk-example-engine.dll" "$work/v1/old.dll"
  echo "a, second version" > "$work/v2/a.txt"
  cp "$win/examples/sdk-engine/sdk-example-engine.dll" "$work/v2/lib.dll"
  build_package "$work/setup1.exe" "$engine" "$work/v1" --product-code "$code" --arguments "/target:$target_windows"
  build_package "$work/setup2.exe" "$engine" "$work/v2" --product-code "$code" --arguments "/target:$target_windows"
  run_setup first "$work/setup1.exe" "$L"
  expect_eq "first install: exit code" "$status" 0
}

# A program of its own loads each library and keeps it until release.
holders=()
load_libraries() {
  for held in lib.dll old.dll; do
    "$wine_run" "$holder" "$target_windows\\$held" "$(to_windows "$work/held-$held")" \
      "$(to_windows "$work/release")" &
    holders+=($!)
  done
  for held in lib.dll old.dll; do
    for _ in $(seq 1 600); do [ -e "$work/held-$held" ] && break; sleep 0.1; done
    [ -e "$work/held-$held" ] || fail "the holder never loaded $held"
  done
}
release() { touch "$work/release"; for pid in "${holders[@]}"; do wait "$pid" || true; done; }

update_while_loaded() {
  run_setup update "$work/setup2.exe" "$L"
  [ "$status" -eq 0 ] || { release; fail "update: exit code $status: $(cat "$log")"; }
  cmp -s "$target/lib.dll" "$work/v2/lib.dll" && [ ! -e "$target/old.dll" ] ||
    { release; fail "update: the libraries are not the second version's"; }
  for left in "$target_windows.kel-previous\\lib.dll" "$target_windows.kel-removed\\old.dll"; do
    grep -qF "left until the next start of the system: $left (error " "$log" ||
      { release; fail "update: $left is not left to the next start: $(cat "$log")"; }
  done
  pending=$(wine_reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations 2> /dev/null | tr -d '\r')
  for left in "$target_windows.kel-previous\\lib.dll" "$target_windows.kel-removed\\old.dll" \
      "$target_windows.kel-previous" "$target_windows.kel-removed"; do
    [[ "$pending" == *"$left"* ]] || { release; fail "update: no pending deletion of $left: $pending"; }
  done
}

# Again, with those folders still standing: new ones of their own are used.
update_again() {
  run_setup again "$work/setup2.exe" "$L"
  [ "$status" -eq 0 ] || { release; fail "second update: exit code $status: $(cat "$log")"; }
  grep -qxF "aside folder: $target_windows.kel-previous-2" "$log" &&
    grep -qxF "aside folder: $target_windows.kel-removed-2" "$log" ||
    { release; fail "second update: no folder of its own beside the target: $(cat "$log")"; }
  release
  for beside in "$target.kel-previous-2" "$target.kel-removed-2" "$target.kel-staging"; do
    [ ! -e "$beside" ] || fail "second update: $beside exists"
  done
}

install_first_version
load_libraries
update_while_loaded
update_again
wine_reg delete "$key" /f > /dev/null
rm -rf "$(to_unix 'C:\kel-e2e\in-use')"
echo "updated twice while the earlier libraries were loaded; what they held waits for the next start"
echo "PASS [$label]"
