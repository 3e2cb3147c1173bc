#!/usr/bin/env bash
# The steps' operations in the prefix, checked with tools of their own:
# lnkinfo reads the shortcuts, reg.exe the values, the file type and Path.
# A per-user plan is applied, undone (what it replaced comes back, what
# another program wrote around it stays), applied again and removed (what it
# made goes; what another program claimed since stays). Then a per-machine
# plan, in the 64-bit view in a 64-bit prefix.
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"

steps_exe=$win/tests/e2e/steps/kel-e2e-steps.exe
expect_built "$steps_exe"
command -v lnkinfo > /dev/null || fail "no lnkinfo (scripts/bootstrap installs liblnk-utils)"
start_work

target_windows='C:\kel-e2e\steps\app'
target=$(to_unix "$target_windows")
record=$(to_windows "$work/record.txt")
# Wine names the prefix's user after the Unix one.
profile=$(to_unix 'C:\users')/${USER:-$(id -un)}
programs=$profile/AppData/Roaming/Microsoft/Windows/'Start Menu'/Programs
desktop=$profile/Desktop

steps() { "$wine_run" "$steps_exe" "$@"; }
# "TYPE    VALUE" of a value (NAME empty: the default), or nothing.
reg_value() {  # VIEW KEY NAME
  local name=(/v "$3")
  [ -n "$3" ] || name=(/ve)
  "$wine_run" reg query "$2" "${name[@]}" "/reg:$1" 2> /dev/null | tr -d '\r' |
    sed -n 's/^    .*    \(REG_[A-Z_]*\)    \{0,1\}/\1    /p' || true
}
expect_value() {  # WHAT KEY NAME EXPECTED [VIEW]
  expect_eq "$1" "$(reg_value "${5:-32}" "$2" "$3")" "$4"
}
expect_no_key() {  # WHAT KEY [VIEW]
  if "$wine_run" reg query "$2" "/reg:${3:-32}" > /dev/null 2>&1; then fail "$1: $2 is there"; fi
}
lnk_field() {  # FILE FIELD
  lnkinfo "$1" | sed -n "s/^\t$2[[:space:]]*: //p"
}
expect_shortcut() {  # WHAT FILE TARGET ARGUMENTS WORKING-FOLDER ICON ICON-INDEX
  [ -f "$2" ] || fail "$1: no shortcut $2"
  expect_eq "$1: target" "$(lnk_field "$2" 'Local path')" "$3"
  expect_eq "$1: arguments" "$(lnk_field "$2" 'Command line arguments')" "$4"
  expect_eq "$1: working folder" "$(lnk_field "$2" 'Working directory')" "$5"
  expect_eq "$1: icon" "$(lnk_field "$2" 'Icon location')" "$6"
  expect_eq "$1: icon index" "$(lnk_field "$2" 'Icon index')" "$7"
}

env_key='HKCU\Environment'
classes='HKCU\Software\Classes'
ours='HKCU\Software\KelSteps'
shared="$ours\\Shared"
# Nothing of an earlier run: this prefix is every case's.
for key in "$ours" "$classes\\.kelsteps" "$classes\\Kel.Steps.Doc"; do
  "$wine_run" reg delete "$key" /f /reg:32 > /dev/null 2>&1 || true
done
# A start menu folder a run that was stopped half-way left.
rm -rf "$programs/Kel Steps"
saved_path=$(reg_value 32 "$env_key" Path)
restore_path() {
  if [ -n "$saved_path" ]; then
    "$wine_run" reg add "$env_key" /v Path /t "${saved_path%%    *}" /d "${saved_path#*    }" /f /reg:32 > /dev/null
  else
    "$wine_run" reg delete "$env_key" /v Path /f /reg:32 > /dev/null 2>&1 || true
  fi
}
trap restore_path EXIT

mkdir -p "$target/bin" "$target/res" "$target/data"
cp "$steps_exe" "$target/bin/tool.exe"
printf 'not really an icon\n' > "$target/res/tool.ico"

# What another program had before the plan runs.
wreg() { "$wine_run" reg add "$@" /f /reg:32 > /dev/null; }
wreg "$shared" /v Replaced /d before
wreg "$shared" /v Other /d theirs
wreg "$env_key" /v Path /t REG_EXPAND_SZ /d 'C:\other;%SystemRoot%\x'
wreg "$classes\\.kelsteps" /ve /d Other.Program
wreg "$classes\\.kelsteps\\OpenWithProgids" /v Other.Program /d ''

tab=$'\t'
# Wine links the user's desktop to the Unix home folder, which every prefix
# and every run shares: a name of this run's own.
desktop_name="Kel Steps $wine_arch $$"
cat > "$work/steps.txt" << EOF2
KEL-STEPS 1
shortcut${tab}start-menu${tab}{product-name}${tab}Kel Tool${tab}bin/tool.exe${tab}--open "{app}\\data"${tab}{app}\\data${tab}res/tool.ico${tab}2${tab}Starts the tool${tab}Kel.Steps.Tool
shortcut${tab}desktop${tab}${tab}${desktop_name}${tab}bin/tool.exe${tab}${tab}${tab}${tab}0${tab}${tab}
registry${tab}HKCU${tab}string${tab}remove${tab}Software\\KelSteps\\Deep\\Er${tab}InstallDir${tab}{app}
registry${tab}HKCU${tab}dword${tab}keep${tab}Software\\KelSteps${tab}Level${tab}7
registry${tab}HKCU${tab}string${tab}remove${tab}Software\\KelSteps\\Shared${tab}Replaced${tab}ours
registry${tab}HKCU${tab}multi-string${tab}remove${tab}Software\\KelSteps${tab}List${tab}a${tab}{product-name}
file-type${tab}Kel.Steps.Doc${tab}Kel steps document${tab}res/tool.ico${tab}1${tab}"{app}\\bin\\tool.exe" "%1"${tab}.kelsteps
path${tab}bin
EOF2

menu_lnk="$programs/Kel Steps/Kel Tool.lnk"
desktop_lnk="$desktop/$desktop_name.lnk"

expect_applied() {  # WHAT
  expect_shortcut "$1: start menu" "$menu_lnk" "$target_windows\\bin\\tool.exe" "--open \"$target_windows\\data\"" \
    "$target_windows\\data" "$target_windows\\res\\tool.ico" 2
  expect_shortcut "$1: desktop" "$desktop_lnk" "$target_windows\\bin\\tool.exe" "" "$target_windows\\bin" \
    "$target_windows\\bin\\tool.exe" 0
  expect_value "$1: a value" "$ours\\Deep\\Er" InstallDir "REG_SZ    $target_windows"
  expect_value "$1: a number" "$ours" Level "REG_DWORD    0x7"
  expect_value "$1: a list" "$ours" List 'REG_MULTI_SZ    a\0Kel Steps'
  expect_value "$1: a replaced value" "$shared" Replaced "REG_SZ    ours"
  expect_value "$1: another program's value" "$shared" Other "REG_SZ    theirs"
  expect_value "$1: the ProgID" "$classes\\Kel.Steps.Doc" "" "REG_SZ    Kel steps document"
  expect_value "$1: its icon" "$classes\\Kel.Steps.Doc\\DefaultIcon" "" "REG_SZ    $target_windows\\res\\tool.ico,1"
  expect_value "$1: its command" "$classes\\Kel.Steps.Doc\\shell\\open\\command" "" \
    "REG_SZ    \"$target_windows\\bin\\tool.exe\" \"%1\""
  expect_value "$1: the extension" "$classes\\.kelsteps" "" "REG_SZ    Kel.Steps.Doc"
  expect_value "$1: our OpenWithProgids entry" "$classes\\.kelsteps\\OpenWithProgids" Kel.Steps.Doc "REG_SZ    "
  expect_value "$1: theirs" "$classes\\.kelsteps\\OpenWithProgids" Other.Program "REG_SZ    "
}

steps apply "$(to_windows "$work/steps.txt")" "$target_windows" user 32 "$record" > "$work/apply.out" ||
  fail "apply: exit $?: $(cat "$work/apply.out")"
expect_applied "applied"
expect_value "applied: Path" "$env_key" Path "REG_EXPAND_SZ    C:\\other;%SystemRoot%\\x;$target_windows\\bin"

# Another program adds to Path after us; the undo takes only our entry.
wreg "$env_key" /v Path /t REG_EXPAND_SZ /d "C:\\other;%SystemRoot%\\x;$target_windows\\bin;C:\\later"
steps undo "$record" || fail "undo: exit $?"
[ ! -e "$programs/Kel Steps" ] || fail "undone: the start menu folder is there"
[ ! -e "$desktop_lnk" ] || fail "undone: the desktop shortcut is there"
expect_no_key "undone" "$ours\\Deep"
expect_value "undone: a number" "$ours" Level ""
expect_value "undone: a list" "$ours" List ""
expect_value "undone: the replaced value is back" "$shared" Replaced "REG_SZ    before"
expect_value "undone: another program's value" "$shared" Other "REG_SZ    theirs"
expect_no_key "undone" "$classes\\Kel.Steps.Doc"
expect_value "undone: the extension is theirs again" "$classes\\.kelsteps" "" "REG_SZ    Other.Program"
expect_value "undone: our OpenWithProgids entry" "$classes\\.kelsteps\\OpenWithProgids" Kel.Steps.Doc ""
expect_value "undone: theirs" "$classes\\.kelsteps\\OpenWithProgids" Other.Program "REG_SZ    "
expect_value "undone: Path" "$env_key" Path 'REG_EXPAND_SZ    C:\other;%SystemRoot%\x;C:\later'

# Applied again over what the undo left: the same as the first time, Path
# with our entry once.
steps apply "$(to_windows "$work/steps.txt")" "$target_windows" user 32 "$record" > "$work/apply.out" ||
  fail "apply again: exit $?: $(cat "$work/apply.out")"
expect_applied "applied again"
expect_value "applied again: Path" "$env_key" Path \
  "REG_EXPAND_SZ    C:\\other;%SystemRoot%\\x;C:\\later;$target_windows\\bin"

# Since then another program claimed the extension and added to Path; the
# user changed the desktop shortcut.
wreg "$classes\\.kelsteps" /ve /d Third.Program
wreg "$env_key" /v Path /t REG_EXPAND_SZ /d "C:\\other;%SystemRoot%\\x;C:\\later;$target_windows\\bin;D:\\last"
printf 'changed by the user\n' > "$desktop_lnk"
steps remove "$record" || fail "remove: exit $?"
[ ! -e "$programs/Kel Steps" ] || fail "removed: the start menu folder is there"
expect_eq "removed: the changed desktop shortcut stays" "$(cat "$desktop_lnk")" "changed by the user"
rm -f "$desktop_lnk"
expect_no_key "removed" "$ours\\Deep"
expect_value "removed: a value kept at uninstall" "$ours" Level "REG_DWORD    0x7"
expect_value "removed: a list" "$ours" List ""
expect_value "removed: our value" "$shared" Replaced ""
expect_value "removed: another program's value" "$shared" Other "REG_SZ    theirs"
expect_no_key "removed" "$classes\\Kel.Steps.Doc"
expect_value "removed: the extension stays the other program's" "$classes\\.kelsteps" "" "REG_SZ    Third.Program"
expect_value "removed: our OpenWithProgids entry" "$classes\\.kelsteps\\OpenWithProgids" Kel.Steps.Doc ""
expect_value "removed: theirs" "$classes\\.kelsteps\\OpenWithProgids" Other.Program "REG_SZ    "
expect_value "removed: Path" "$env_key" Path 'REG_EXPAND_SZ    C:\other;%SystemRoot%\x;C:\later;D:\last'

# A failure half-way (a Path that is no string) undoes every step before it:
# the shortcuts go, the replaced value comes back.
wreg "$shared" /v Replaced /d before
wreg "$env_key" /v Path /t REG_DWORD /d 7
if steps apply "$(to_windows "$work/steps.txt")" "$target_windows" user 32 "$record" > "$work/apply.out" 2>&1; then
  fail "a Path that is no string was taken"
fi
grep -q 'apply: error 13' "$work/apply.out" || fail "the failure: $(cat "$work/apply.out")"
[ ! -e "$programs/Kel Steps" ] || fail "failed: the start menu folder is there"
[ ! -e "$desktop_lnk" ] || fail "failed: the desktop shortcut is there"
expect_no_key "failed" "$ours\\Deep"
expect_value "failed: the replaced value is back" "$shared" Replaced "REG_SZ    before"
expect_no_key "failed" "$classes\\Kel.Steps.Doc"
expect_value "failed: the extension" "$classes\\.kelsteps" "" "REG_SZ    Third.Program"
expect_value "failed: Path as it was" "$env_key" Path "REG_DWORD    0x7"

# Per machine: HKLM, the machine's Path and the public desktop; in a 64-bit
# prefix through the 64-bit view, which a 32-bit program reaches only when
# it asks for it.
view=32
[ "$wine_arch" = win32 ] || view=64
machine_env='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
machine_path=$(reg_value "$view" "$machine_env" Path)
public_lnk=$(to_unix 'C:\users\Public\Desktop')/"Kel Machine $wine_arch $$.lnk"
cat > "$work/machine.txt" << EOF2
KEL-STEPS 1
shortcut${tab}desktop${tab}${tab}Kel Machine $wine_arch $$${tab}bin/tool.exe${tab}${tab}${tab}${tab}0${tab}${tab}
registry${tab}HKLM${tab}string${tab}remove${tab}Software\\KelStepsMachine${tab}InstallDir${tab}{app}
path${tab}
EOF2
"$wine_run" reg delete 'HKLM\Software\KelStepsMachine' /f "/reg:$view" > /dev/null 2>&1 || true
steps apply "$(to_windows "$work/machine.txt")" "$target_windows" machine "$view" "$(to_windows "$work/machine.rec")" \
  > "$work/apply.out" || fail "per machine: exit $?: $(cat "$work/apply.out")"
[ -f "$public_lnk" ] || fail "per machine: no shortcut on the public desktop"
expect_value "per machine: the value" 'HKLM\Software\KelStepsMachine' InstallDir "REG_SZ    $target_windows" "$view"
if [ "$view" = 64 ]; then
  expect_no_key "per machine: the 32-bit view" 'HKLM\Software\KelStepsMachine' 32
fi
case "$(reg_value "$view" "$machine_env" Path)" in
  REG_EXPAND_SZ*";$target_windows") ;;
  *) fail "per machine: the machine's Path: $(reg_value "$view" "$machine_env" Path)" ;;
esac
steps remove "$(to_windows "$work/machine.rec")" || fail "per machine: remove: exit $?"
[ ! -e "$public_lnk" ] || fail "per machine: the shortcut stays after removal"
expect_no_key "per machine: removed" 'HKLM\Software\KelStepsMachine' "$view"
expect_eq "per machine: the machine's Path as it was" "$(reg_value "$view" "$machine_env" Path)" "$machine_path"

"$wine_run" reg delete "$ours" /f /reg:32 > /dev/null 2>&1 || true
"$wine_run" reg delete "$classes\\.kelsteps" /f /reg:32 > /dev/null 2>&1 || true
echo "PASS [$label]"
