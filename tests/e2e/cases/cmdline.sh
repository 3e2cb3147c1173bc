#!/usr/bin/env bash
# The setup's own command line as a user types it: /? shows the usage on the
# debugger output and installs nothing (exit 0); a mistyped option is refused
# with the usage (87) and installs nothing either; /S /D=<folder> installs
# quietly into a folder with spaces, typed without quotation marks as cmd
# passes it, or quoted whole as a program passes one argument; words that do
# not start with '/' still pass.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
setup=$work/setup.exe
build_package "$setup" "$engine" "$payload" --product-name "Kel Cmdline Test"
default_target=$(to_unix "$program_files\Kel Cmdline Test")
folder_windows='C:\kel-e2e\cmdline\some folder'
folder=$(to_unix "$folder_windows")
rm -rf "$default_target" "$(to_unix 'C:\kel-e2e\cmdline')"

expect_usage() {  # NAME FIRST-LINE
  local file=$work/$1.debug
  [ -s "$file" ] || fail "$1: no usage on the debugger output"
  expect_eq "$1: first line" "$(head -n 1 "$file")" "$2"
  local option
  for option in '/quiet or /S' '/D=<folder>' '/target:<folder>' '/uninstall' 'Exit codes:'; do
    grep -qF -- "$option" "$file" || fail "$1: the usage does not name $option: $(cat "$file")"
  done
}

n=0
for help in /? /help /HELP; do
  n=$((n + 1))
  run_setup "help-$n" "$setup" "$help"
  expect_eq "$help: exit code" "$status" 0
  expect_usage "help-$n" "Usage: setup.exe [options] [other words]"
done
run_setup unknown "$setup" alpha /frobnicate
expect_eq "unknown option: exit code" "$status" 87
expect_usage unknown "Unknown option: /frobnicate"
[ ! -e "$default_target" ] || fail "the usage installed into $default_target"

# cmd passes the folder as typed; the Loader hands the words on as it got them.
run_setup typed "$setup" alpha /S "/D=${folder_windows% *}" "${folder_windows##* }"
expect_eq "/S /D=: exit code" "$status" 0
expect_no_debug_output typed
diff -r "$payload" "$folder" > "$work/diff.out" || fail "/S /D= installed elsewhere: $(cat "$work/diff.out")"
[ ! -e "$default_target" ] || fail "/S /D= also installed into $default_target"
rm -rf "$folder"

run_setup quoted "$setup" /S "/D=$folder_windows"
expect_eq "/S \"/D=\": exit code" "$status" 0
expect_no_debug_output quoted
diff -r "$payload" "$folder" > "$work/diff.out" || fail "/S \"/D=\" installed elsewhere: $(cat "$work/diff.out")"
echo "PASS [$label]"
