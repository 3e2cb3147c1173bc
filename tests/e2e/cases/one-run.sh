#!/usr/bin/env bash
# One run of a product at a time. While a setup of product A runs (held
# still by SIGSTOP once it holds its lock), a second setup of A with /quiet
# or /passive and A's uninstaller with /quiet fail at once with 1618 and
# write nothing, while a setup of product B installs beside it; a second
# setup of A without options waits and goes on by itself once the first one
# has ended. A setup killed (kill -9) while it holds the lock: the
# uninstaller waiting for it goes on (the lock abandoned is free) and
# removes the engine copy the killed run left in %TEMP%.
#
# A Wine prefix of its own: a Wine process held still by SIGSTOP can hold up
# other processes of its prefix's server (programs of other cases ran their
# tests and then never ended while this case held its runs), so the stopped
# runs are kept away from the prefix the other cases share.
case ${KEL_WINEARCH:-win32} in win64) own_prefix=wineprefix-one-run-win64 ;; *) own_prefix=wineprefix-one-run ;; esac
KEL_WINEPREFIX=$(cd "$(dirname "$0")/../../.." && pwd)/build/$own_prefix
export KEL_WINEPREFIX
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code_a='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F50}'
code_b='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F51}'
root_windows='C:\kel-e2e\one-run'
a_windows="$root_windows\\a"
b_windows="$root_windows\\b"
a=$(to_unix "$a_windows")
b=$(to_unix "$b_windows")
key() { echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"; }
key_b=$(key "$code_b")
wine_reg delete "$(key "$code_a")" /f > /dev/null 2>&1 || true
wine_reg delete "HKCU\\${key_b#HKLM\\}" /f > /dev/null 2>&1 || true
rm -rf "$(to_unix "$root_windows")"

mkdir -p "$work/pa" "$work/pb"
# Incompressible, so that the first run is still writing when it is stopped.
for i in 1 2 3; do head -c 3000000 /dev/urandom > "$work/pa/part$i.bin"; done
echo "b" > "$work/pb/b.txt"
build_product "$work/setup-a.exe" "$engine" "$work/pa" --product-code "$code_a" --product-name "Kel One Run A" \
  --preset 0 --arguments "/target:$a_windows"
build_product "$work/setup-b.exe" "$engine" "$work/pb" --product-code "$code_b" --product-name "Kel One Run B" \
  --execution-level asInvoker --arguments "/target:$b_windows"

children=()
finish() {
  local status=$? pid
  for pid in "${children[@]}"; do kill -CONT "$pid" 2> /dev/null || true; kill -9 "$pid" 2> /dev/null || true; done
  exit "$status"
}
trap finish EXIT

# start NAME SETUP [ARGS...]: runs the setup in the background, straight
# under Wine, with the log $work/NAME.log; the pid of what waits for it (and
# gives its exit status) lands in $started.
start() {
  local name=$1 setup=$2
  shift 2
  rm -f "$work/$name.log"
  "$wine_run" "$setup" "/log:$(to_windows "$work/$name.log")" "$@" > /dev/null 2>&1 &
  started=$!
  children+=("$started")
}
# The background run PID's exit status (the low 8 bits of its code) into
# $run_status, once it has ended (within 120 s).
ended() {  # PID
  local _
  for _ in $(seq 1 1200); do kill -0 "$1" 2> /dev/null || break; sleep 0.1; done
  kill -0 "$1" 2> /dev/null && fail "run $1 did not end"
  run_status=0
  wait "$1" || run_status=$?
}
# Waits until the log NAME has a line matching PATTERN.
logged() {  # NAME PATTERN
  local _
  for _ in $(seq 1 1200); do grep -qE "$2" "$work/$1.log" 2> /dev/null && return; sleep 0.1; done
  fail "$1: never logged [$2]: $(cat "$work/$1.log" 2> /dev/null)"
}
# A first run of A that holds the lock, stopped while it writes.
start_holder() {  # NAME [ARGS...]
  local name=$1
  shift
  # Named for this prefix too: the same case runs in the other prefix at
  # the same time, and the processes are found (and killed) by this name.
  local file="$name-$wine_arch-$$-setup-a.exe"
  cp "$work/setup-a.exe" "$work/$file"
  start "$name" "$work/$file" /quiet "$@"
  holder=$started
  logged "$name" '^run lock: Global\\Kel-Setup-\{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F50\}$'
  read -r -a holder_unix < <(unix_pids "$file")
  [ "${#holder_unix[@]}" -gt 0 ] || fail "$name: its process was not found"
  children+=("${holder_unix[@]}")
  stop_processes "${holder_unix[@]}"
}
expect_refused() {  # NAME WHAT
  ended "$started"
  expect_eq "$2: exit code" "$run_status" $((1618 & 255))
  grep -qx 'result: 1618' "$work/$1.log" || fail "$2: $(cat "$work/$1.log")"
  grep -qxF "another installation of $code_a is running (it holds Global\\Kel-Setup-$code_a)" "$work/$1.log" ||
    fail "$2: the log does not say why: $(cat "$work/$1.log")"
}

# ---- A second run of the same product, and another product ----------------

start_holder first
[ -d "$a.kel-staging" ] || fail "the first run is not writing"
snapshot=$(cd "$(to_unix "$root_windows")" && find . -printf '%p %s %T@\n' | sort)
for option in /quiet /passive; do
  start "second${option#/}" "$work/setup-a.exe" "$option"
  expect_refused "second${option#/}" "a second setup with $option"
done
# The uninstaller of A, from where it stands once A is installed: refused
# before it makes its copy.
mkdir -p "$work/uninstaller"
cp "$work/setup-a.exe" "$work/uninstaller/uninstall.exe"
start uninstall-refused "$work/uninstaller/uninstall.exe" /uninstall /quiet
expect_refused uninstall-refused "the uninstaller with /quiet"
! grep -q 'uninstalling from a copy' "$work/uninstall-refused.log" || fail "the refused uninstaller made a copy"
expect_eq "what the refused runs wrote" "$(cd "$(to_unix "$root_windows")" && find . -printf '%p %s %T@\n' | sort)" \
  "$snapshot"
# Another product runs beside it.
start other "$work/setup-b.exe" /quiet
ended "$started"
expect_eq "B beside A: exit code" "$run_status" 0
cmp -s "$work/pb/b.txt" "$b/b.txt" || fail "B was not installed"
# B is a per-user package: its lock is the user's.
grep -qE '^run lock: Local\\Kel-Setup-\{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F51\}-S-1-5-[0-9-]+$' "$work/other.log" ||
  fail "B: $(cat "$work/other.log")"

# Without options the second one waits, and goes on once the first has ended.
start waiting "$work/setup-a.exe"
waiting=$started
logged waiting '^another installation of .* is running'
sleep 1
kill -0 "$waiting" 2> /dev/null || fail "the second run did not wait: $(cat "$work/waiting.log")"
! grep -q '^result: ' "$work/waiting.log" || fail "the second run ended: $(cat "$work/waiting.log")"
kill -CONT "${holder_unix[@]}"
ended "$holder"
expect_eq "the first run: exit code" "$run_status" 0
ended "$waiting"
expect_eq "the waiting run: exit code" "$run_status" 0
grep -qx 'the other installation has ended: going on' "$work/waiting.log" || fail "$(cat "$work/waiting.log")"
for i in 1 2 3; do cmp -s "$work/pa/part$i.bin" "$a/part$i.bin" || fail "part$i.bin is not installed"; done

# ---- A run killed while it holds the lock ----------------------------------

start_holder killed
engine_copy=$(sed -n 's/^engine file: //p' "$work/killed.log")
[[ "$engine_copy" =~ ^C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$ ]] || fail "no engine file logged: $engine_copy"
start uninstall "$a/uninstall.exe" /uninstall
uninstalling=$started
logged uninstall '^another installation of .* is running'
kill -9 "${holder_unix[@]}"
wait "$holder" 2> /dev/null || true
# Other cases share the prefix's %TEMP% and run at the same time: any next
# run may be the one that removes it, and this uninstaller must name it only
# when it is still there for it.
engine_there=0
[ -e "$(to_unix "$engine_copy")" ] && engine_there=1
ended "$uninstalling"
expect_eq "the uninstaller after the kill: exit code" "$run_status" 0
for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$work/uninstall.log")" -ge 2 ] && break; sleep 0.1; done
expect_eq "the uninstaller and its copy" "$(grep '^result: ' "$work/uninstall.log" | tr '\n' ' ')" "result: 0 result: 0 "
grep -qx 'the run before this one ended without finishing (it was killed?)' "$work/uninstall.log" ||
  fail "the abandoned lock is not logged: $(cat "$work/uninstall.log")"
# Wine gives a process id again soon: while another case's process has one
# that the copy's name folds to, the copy is rightly left for a later run.
if ! grep -qxF "left: $engine_copy (a running process may own it)" "$work/uninstall.log"; then
  [ "$engine_there" = 0 ] || grep -qxF "removed a copy an earlier run left: $engine_copy" "$work/uninstall.log" ||
    grep -qxF "removed a copy an earlier run left: $engine_copy" "$work"/../*/*.log 2> /dev/null ||
    fail "the killed run's engine file is not named as removed: $(cat "$work/uninstall.log")"
  [ ! -e "$(to_unix "$engine_copy")" ] || fail "$engine_copy is still there"
fi
! wine_reg query "$(key "$code_a")" > /dev/null 2>&1 || fail "A is still registered"
for i in 1 2 3; do [ ! -e "$a/part$i.bin" ] || fail "part$i.bin is still installed"; done

# A's uninstaller copy, which could not delete itself, goes with the next
# run: B's uninstaller.
a_copy=$(sed -n 's/^uninstalling from a copy: //p' "$work/uninstall.log")
[ -n "$a_copy" ] || fail "A's uninstaller made no copy: $(cat "$work/uninstall.log")"
# Other cases share the prefix's %TEMP% and run at the same time: any next
# run may be the one that removes it, at any moment before B's uninstaller
# looks (and logs it in its own log), so what is checked is that it is gone.
copy_folder=${a_copy%\\*}
copy_folder=${copy_folder##*\\}
for _ in $(seq 1 100); do  # the copy has logged its result; its process ends soon after
  [ -z "$(running_pids "$copy_folder[\\]")" ] && break
  sleep 0.1
done
"$wine_run" "$b/uninstall.exe" /uninstall /quiet "/log:$(to_windows "$work/uninstall-b.log")" > /dev/null 2>&1 ||
  fail "B's uninstaller failed"
[ ! -e "$(to_unix "$a_copy")" ] || fail "A's uninstaller copy is still there: $(cat "$work/uninstall-b.log")"
[ ! -e "$(dirname "$(to_unix "$a_copy")")" ] || fail "A's uninstaller copy's folder is still there"
rm -rf "$(to_unix "$root_windows")" "$work"/*.exe "$work/pa"
echo "PASS [$label]"
