#!/usr/bin/env bash
# A package's shortcuts, registry values, file type and PATH folder made by
# its setup, checked with tools of their own (lnkinfo, reg query): installed
# beside what another program wrote; an update that fails at its last step
# leaves the first version's files, shortcuts, values and PATH as they were;
# the second version then drops a shortcut, changes one shortcut and one
# value and adds a file type; its uninstaller removes all of ours and
# nothing else. In a 64-bit prefix, an x64 package's value in the
# registry's 64-bit view, updated and removed.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
command -v lnkinfo > /dev/null || fail "no lnkinfo (scripts/bootstrap installs liblnk-utils)"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F60}'
user_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\installed-steps\app'
target=$(to_unix "$target_windows")
log=$work/engine.log
L="/log:$(to_windows "$log")"
profile=$(to_unix 'C:\users')/${USER:-$(id -un)}
menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kel Plan Steps"
# Wine links the user's desktop to the Unix home folder, which every prefix
# and every run shares: a name of this run's own.
desktop_name="Kel Plan $wine_arch $$"
desktop_lnk="$profile/Desktop/$desktop_name.lnk"
menu_windows="C:\\users\\${USER:-$(id -un)}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Kel Plan Steps\\Kel Plan Tool.lnk"
ours='HKCU\Software\KelPlan'
classes='HKCU\Software\Classes'
env_key='HKCU\Environment'

wreg() { wine_reg add "$@" /f > /dev/null; }
# "TYPE    VALUE" of a value (NAME empty: the default), or nothing.
reg_value() {  # KEY NAME [VIEW]
  local name=(/v "$2")
  [ -n "$2" ] || name=(/ve)
  "$wine_run" reg query "$1" "${name[@]}" "/reg:${3:-32}" 2> /dev/null | tr -d '\r' |
    sed -n 's/^    .*    \(REG_[A-Z_]*\)    \{0,1\}/\1    /p' || true
}
expect_value() {  # WHAT KEY NAME EXPECTED [VIEW]
  expect_eq "$1" "$(reg_value "$2" "$3" "${5:-32}")" "$4"
}
expect_no_key() {  # WHAT KEY [VIEW]
  if "$wine_run" reg query "$2" "/reg:${3:-32}" > /dev/null 2>&1; then fail "$1: $2 is there"; fi
}
lnk_field() {  # FILE FIELD
  lnkinfo "$1" | sed -n "s/^\t$2[[:space:]]*: //p"
}
expect_menu_shortcut() {  # WHAT ARGUMENTS
  [ -f "$menu/Kel Plan Tool.lnk" ] || fail "$1: no start menu shortcut"
  expect_eq "$1: the shortcut's target" "$(lnk_field "$menu/Kel Plan Tool.lnk" 'Local path')" "$target_windows\\bin\\tool.exe"
  expect_eq "$1: its arguments" "$(lnk_field "$menu/Kel Plan Tool.lnk" 'Command line arguments')" "$2"
  expect_eq "$1: its working folder" "$(lnk_field "$menu/Kel Plan Tool.lnk" 'Working directory')" "$target_windows\\bin"
}
# Nothing of this run's own beside the target.
expect_nothing_beside() {  # WHAT
  local left
  left=$(cd "$(dirname "$target")" && find . -maxdepth 1 -name 'app.kel-*' | tr '\n' ' ')
  [ -z "$left" ] || fail "$1: left beside the target: $left"
}

clean_prefix() {
  wine_reg delete "$user_key" /f > /dev/null 2>&1 || true
  for key in "$ours" "$classes\\.kelplan" "$classes\\.kelplan2" "$classes\\Kel.Plan.Doc" "$classes\\Kel.Plan.Other"; do
    wine_reg delete "$key" /f > /dev/null 2>&1 || true
  done
  rm -rf "$(to_unix 'C:\kel-e2e\installed-steps')" "$menu"
  rm -f "$desktop_lnk"
}
clean_prefix
saved_path=$(reg_value "$env_key" Path)
restore_prefix() {
  if [ -n "$saved_path" ]; then
    wreg "$env_key" /v Path /t "${saved_path%%    *}" /d "${saved_path#*    }"
  else
    wine_reg delete "$env_key" /v Path /f > /dev/null 2>&1 || true
  fi
  rm -f "$desktop_lnk"
}
trap restore_prefix EXIT

# What another program had before: a value beside ours, one ours replaces,
# a claim on the extension, and Path.
wreg "$ours\\Shared" /v Replaced /d before
wreg "$ours\\Shared" /v Other /d theirs
wreg "$classes\\.kelplan" /ve /d Other.Program
wreg "$classes\\.kelplan\\OpenWithProgids" /v Other.Program /d ''
wreg "$env_key" /v Path /t REG_EXPAND_SZ /d 'C:\other'

mkdir -p "$work/v1/bin" "$work/v2/bin"
echo "the tool, first version" > "$work/v1/bin/tool.exe"
echo "the tool, second version" > "$work/v2/bin/tool.exe"
# The two versions' project files: the second drops the desktop shortcut,
# gives the start menu's other arguments, writes another value, adds a file
# type.
write_project() {  # VERSION ARGUMENTS REPLACED [MORE]
  cat > "$work/$1.toml" << EOF
payload = "$1"
path = ["bin"]

[version]
product-name = "Kel Plan Steps"
company-name = "Kel Test Co"

[[shortcut]]
name = "Kel Plan Tool"
target = "bin/tool.exe"
arguments = "$2"

[[registry]]
root = "HKCU"
key = 'Software\\KelPlan\\Deep'
name = "InstallDir"
value = "{app}"

[[registry]]
root = "HKCU"
key = 'Software\\KelPlan\\Shared'
name = "Replaced"
value = "$3"

[[file-type]]
extensions = [".kelplan"]
prog-id = "Kel.Plan.Doc"
description = "Kel plan document"
command = '"{app}\\bin\\tool.exe" "%1"'
$4
EOF
}
write_project v1 --first first "
[[shortcut]]
name = \"$desktop_name\"
target = \"bin/tool.exe\"
location = \"desktop\""
write_project v2 --second second '
[[file-type]]
extensions = [".kelplan2"]
prog-id = "Kel.Plan.Other"
description = "Kel plan other"
command = '"'"'"{app}\bin\tool.exe" /other "%1"'"'"
identity=(--product-code "$code" --execution-level asInvoker --arguments "/target:$target_windows")
build_product "$work/setup1.exe" "$engine" "$work/v1.toml" "${identity[@]}" --product-version 1.0
build_product "$work/setup2.exe" "$engine" "$work/v2.toml" "${identity[@]}" --product-version 2.0

expect_first() {  # WHAT
  expect_menu_shortcut "$1" --first
  [ -f "$desktop_lnk" ] || fail "$1: no desktop shortcut"
  expect_value "$1: a value" "$ours\\Deep" InstallDir "REG_SZ    $target_windows"
  expect_value "$1: the replaced value" "$ours\\Shared" Replaced "REG_SZ    first"
  expect_value "$1: another program's value" "$ours\\Shared" Other "REG_SZ    theirs"
  expect_value "$1: the ProgID" "$classes\\Kel.Plan.Doc" "" "REG_SZ    Kel plan document"
  expect_value "$1: its command" "$classes\\Kel.Plan.Doc\\shell\\open\\command" "" \
    "REG_SZ    \"$target_windows\\bin\\tool.exe\" \"%1\""
  expect_value "$1: the extension" "$classes\\.kelplan" "" "REG_SZ    Kel.Plan.Doc"
  expect_value "$1: the other program's claim" "$classes\\.kelplan\\OpenWithProgids" Other.Program "REG_SZ    "
  expect_no_key "$1: the second version's file type" "$classes\\Kel.Plan.Other"
  expect_eq "$1: the first version's file" "$(cat "$target/bin/tool.exe")" "the tool, first version"
  expect_value "$1: the registration" "$user_key" DisplayVersion "REG_SZ    1.0"
}

run_setup install "$work/setup1.exe" /quiet "$L"
expect_eq "install: exit code" "$status" 0
expect_first "install"
expect_value "install: Path" "$env_key" Path "REG_EXPAND_SZ    C:\\other;$target_windows\\bin"
for made in "made shortcut: $menu_windows" "made registry value: HKCU\\Software\\KelPlan\\Shared\\Replaced" \
  "made file type: HKCU\\Software\\Classes\\Kel.Plan.Doc\\" "made PATH entry: $target_windows\\bin"; do
  grep -qF "$made" "$log" ||
    fail "install: the log does not name [$made]: $(cat "$log")"
done
grep -q $'^shortcut\t' "$target/uninstall.kel" && grep -q $'^path-entry\t' "$target/uninstall.kel" ||
  fail "install: the list does not record the steps: $(cat "$target/uninstall.kel")"
cp -p "$menu/Kel Plan Tool.lnk" "$work/menu.lnk"
cp -p "$desktop_lnk" "$work/desktop.lnk"
cp -p "$target/uninstall.kel" "$work/uninstall.kel"

# The update fails at its last step (a Path that is no string): everything
# before it, files and steps, is undone.
wreg "$env_key" /v Path /t REG_DWORD /d 7
run_setup failed-update "$work/setup2.exe" /quiet "$L"
expect_eq "failed update: exit code" "$status" 13
grep -qF "failed: making the PATH entry $target_windows\\bin: error 13 " "$log" ||
  fail "failed update: the log does not name the failure: $(cat "$log")"
expect_first "failed update"
cmp -s "$menu/Kel Plan Tool.lnk" "$work/menu.lnk" && cmp -s "$desktop_lnk" "$work/desktop.lnk" ||
  fail "failed update: the first version's shortcuts are not the same files"
[ "$(stat -c %Y "$desktop_lnk")" = "$(stat -c %Y "$work/desktop.lnk")" ] ||
  fail "failed update: the desktop shortcut is not the one the list records"
cmp -s "$target/uninstall.kel" "$work/uninstall.kel" || fail "failed update: the list changed"
expect_value "failed update: Path as it was" "$env_key" Path "REG_DWORD    0x7"
expect_nothing_beside "failed update"
# Another program adds to Path after us.
wreg "$env_key" /v Path /t REG_EXPAND_SZ /d "C:\\other;$target_windows\\bin;C:\\later"

# The update killed (kill -9) once it has begun its steps: the next run of
# any setup of the product brings the first version's back before it looks
# at the registration, here one that is then refused as older.
kill_log="$work/kel-plan-$wine_arch-$$.log"
killed_update() {
  rm -f "$kill_log"
  "$wine_run" "$work/setup2.exe" /quiet "/log:$(to_windows "$kill_log")" > /dev/null 2>&1 &
  local started=$! pid
  for _ in $(seq 1 3000); do
    if grep -q $'^shortcut\t' "$target.kel-journal" 2> /dev/null; then
      for pid in $(running_pids "kel-plan-$wine_arch-$$[.]log"); do kill -9 "$pid" 2> /dev/null || true; done
      wait "$started" 2> /dev/null || true
      for _ in $(seq 1 100); do [ -z "$(running_pids "kel-plan-$wine_arch-$$[.]log")" ] && break; sleep 0.05; done
      # Too late: the run had committed, or ended.
      ! grep -q '^commit' "$target.kel-journal" 2> /dev/null && ! grep -q '^result: ' "$kill_log"
      return
    fi
    sleep 0.01
  done
  fail "killed update: its steps never began: $(tail -5 "$kill_log" 2> /dev/null)"
}
build_product "$work/setup0.exe" "$engine" "$work/v1.toml" "${identity[@]}" --product-version 0.9
for try in 1 2 3 4 5; do
  killed_update && break
  [ "$try" -lt 5 ] || fail "killed update: it always ended first"
  run_setup back-to-first "$work/setup1.exe" /quiet /force "$L"
  expect_eq "back to the first version: exit code" "$status" 0
  cp -p "$menu/Kel Plan Tool.lnk" "$work/menu.lnk"
  cp -p "$desktop_lnk" "$work/desktop.lnk"
done
[ -f "$target.kel-journal" ] || fail "killed update: no journal beside the target"
run_setup recovered "$work/setup0.exe" /quiet "$L"
expect_eq "after the killed update: the older version's exit code" "$status" $((1638 & 255))
grep -qF "recovered: $target_windows is as it was before the interrupted run" "$log" ||
  fail "after the killed update: no recovery: $(cat "$log")"
grep -qF "put back (the earlier version's): shortcut: " "$log" ||
  fail "after the killed update: the first version's shortcuts are not put back: $(cat "$log")"
expect_first "after the killed update"
cmp -s "$menu/Kel Plan Tool.lnk" "$work/menu.lnk" && cmp -s "$desktop_lnk" "$work/desktop.lnk" ||
  fail "after the killed update: the first version's shortcuts are not the same files"
expect_value "after the killed update: Path" "$env_key" Path "REG_EXPAND_SZ    C:\\other;$target_windows\\bin;C:\\later"
expect_nothing_beside "after the killed update"

run_setup update "$work/setup2.exe" /quiet "$L"
expect_eq "update: exit code" "$status" 0
expect_menu_shortcut "update" --second
[ ! -e "$desktop_lnk" ] || fail "update: the dropped desktop shortcut is there"
expect_value "update: the changed value" "$ours\\Shared" Replaced "REG_SZ    second"
expect_value "update: the value both have" "$ours\\Deep" InstallDir "REG_SZ    $target_windows"
expect_value "update: the file type both have" "$classes\\.kelplan" "" "REG_SZ    Kel.Plan.Doc"
expect_value "update: the added file type" "$classes\\Kel.Plan.Other\\shell\\open\\command" "" \
  "REG_SZ    \"$target_windows\\bin\\tool.exe\" /other \"%1\""
expect_value "update: its extension" "$classes\\.kelplan2" "" "REG_SZ    Kel.Plan.Other"
expect_value "update: Path, our entry once" "$env_key" Path "REG_EXPAND_SZ    C:\\other;$target_windows\\bin;C:\\later"
expect_eq "update: the second version's file" "$(cat "$target/bin/tool.exe")" "the tool, second version"
expect_value "update: the registration" "$user_key" DisplayVersion "REG_SZ    2.0"
grep -qF "retired (the earlier version's): shortcut: " "$log" || fail "update: the log does not name the dropped shortcut"
expect_nothing_beside "update"

# The uninstaller hands over to a copy of itself that goes on after it has
# ended; the copy's result closes the log (one of its own: a log of a
# setup holds every run's lines).
ulog=$work/uninstall.log
"$wine_run" "$target/uninstall.exe" /uninstall /quiet "/log:$(to_windows "$ulog")" ||
  fail "the uninstaller failed: $(cat "$ulog")"
for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$ulog" 2> /dev/null)" -ge 2 ] && break; sleep 0.1; done
expect_eq "uninstall: the results" "$(grep '^result: ' "$ulog" | tr '\n' ' ')" "result: 0 result: 0 "
grep -qF "removed: shortcut: " "$ulog" || fail "uninstall: the shortcut is not named: $(cat "$ulog")"
[ ! -e "$menu" ] || fail "uninstall: the start menu folder is there"
[ ! -e "$target" ] || fail "uninstall: the target is there: $(find "$target")"
expect_no_key "uninstall" "$ours\\Deep"
# A value with remove-on-uninstall goes, as the peers' uninstallers do,
# also where it replaced one (the rollback puts that back).
expect_value "uninstall: our value" "$ours\\Shared" Replaced ""
expect_value "uninstall: another program's value" "$ours\\Shared" Other "REG_SZ    theirs"
expect_no_key "uninstall" "$classes\\Kel.Plan.Doc"
expect_no_key "uninstall" "$classes\\Kel.Plan.Other"
expect_no_key "uninstall" "$classes\\.kelplan2"
expect_value "uninstall: the extension is the other program's again" "$classes\\.kelplan" "" "REG_SZ    Other.Program"
expect_value "uninstall: our OpenWithProgids entry" "$classes\\.kelplan\\OpenWithProgids" Kel.Plan.Doc ""
expect_value "uninstall: theirs" "$classes\\.kelplan\\OpenWithProgids" Other.Program "REG_SZ    "
expect_value "uninstall: Path" "$env_key" Path 'REG_EXPAND_SZ    C:\other;C:\later'
expect_no_key "uninstall: the registration" "$user_key"

# An x64 package, per machine: its values in the 64-bit view, which a 32-bit
# setup reaches only when it asks for it (an x64 package is refused in a
# 32-bit prefix: the case platform).
if [ "$wine_arch" = win64 ]; then
  code64='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F61}'
  key64='HKLM\Software\KelPlan64'
  machine_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code64"
  wine_reg64 delete "$machine_key" /f > /dev/null 2>&1 || true
  wine_reg64 delete "$key64" /f > /dev/null 2>&1 || true
  for v in v1 v2; do
    cat > "$work/x64-$v.toml" << EOF
payload = "$v"
architecture = "x64"

[version]
product-name = "Kel Plan Steps 64"

[[registry]]
root = "HKLM"
key = 'Software\\KelPlan64'
name = "Version"
value = "$v {app}"
EOF
    build_product "$work/x64-$v.exe" "$engine" "$work/x64-$v.toml" --product-code "$code64"
  done
  native="$program_files_native\\Kel Plan Steps 64"
  run_setup x64 "$work/x64-v1.exe" /quiet "$L"
  expect_eq "x64: exit code" "$status" 0
  expect_value "x64: the value" "$key64" Version "REG_SZ    v1 $native" 64
  expect_no_key "x64: the 32-bit view" "$key64" 32
  run_setup x64-update "$work/x64-v2.exe" /quiet "$L"
  expect_eq "x64 update: exit code" "$status" 0
  expect_value "x64 update: the value" "$key64" Version "REG_SZ    v2 $native" 64
  ulog=$work/uninstall-x64.log
  "$wine_run" "$(to_unix "$native")/uninstall.exe" /uninstall /quiet /kel-registry64 "/log:$(to_windows "$ulog")" ||
    fail "x64: the uninstaller failed"
  for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$ulog" 2> /dev/null)" -ge 2 ] && break; sleep 0.1; done
  expect_eq "x64 uninstall: the results" "$(grep '^result: ' "$ulog" | tr '\n' ' ')" "result: 0 result: 0 "
  expect_no_key "x64 uninstall" "$key64" 64
fi

clean_prefix
echo "PASS [$label]"
