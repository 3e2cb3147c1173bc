#!/usr/bin/env bash
# Runs killed at exact points of their work: the engine built for the tests
# (sample-engine-pauses.dll, engine/src/test_pause.h) holds a run there, and
# the case kills it (kill -9) or starts another run beside it.
# - An update killed while it writes the registration, and once it has
#   written it: the next run finds the first version registered as it was
#   (its version, its name, its web site, its trailer's fields), and its
#   uninstaller removes it. A first install killed there leaves no entry.
# - A first install killed at a folder of its own choosing (/target:) is
#   finished by the next run of the product, which goes elsewhere; a
#   pointer to a folder without a journal of the product touches nothing.
# - The uninstaller hands its run lock to its copy without a gap: with the
#   uninstaller ended and its copy held before it takes the lock, a setup of
#   the product fails at once with 1618; let go, the copy uninstalls.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

pauses=$win/engine/sample-engine-pauses.dll
expect_built "$pauses"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F60}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
root_windows='C:\kel-e2e\kill-points'
target_windows="$root_windows\\app"
target=$(to_unix "$target_windows")
# The setups' files carry a name no other run has: their processes are
# found, and killed, by it.
token="kel-points-$wine_arch-$$"
log=$work/$token.log
L="/log:$(to_windows "$log")"
flag=$work/paused
# A run held at a point goes on once its file is gone: none is left held.
trap 'rm -f "$flag"' EXIT

clean() {
  wine_reg delete "$key" /f > /dev/null 2>&1 || true
  rm -rf "$(to_unix "$root_windows")"
}
clean

mkdir -p "$work/v0" "$work/v1" "$work/v2"
echo zero > "$work/v0/a.txt"
echo one > "$work/v1/a.txt"
echo two > "$work/v2/a.txt"
echo "only in the second version" > "$work/v2/b.txt"
common=(--product-code "$code" --arguments "/target:$target_windows")
build_product "$work/$token-v0.exe" "$pauses" "$work/v0" "${common[@]}" --product-name "Kel Points Zero" \
  --product-version 0.5
build_product "$work/$token-v1.exe" "$pauses" "$work/v1" "${common[@]}" --product-name "Kel Points One" \
  --product-version 1.0 --web-site "https://one.example/"
build_product "$work/$token-v2.exe" "$pauses" "$work/v2" "${common[@]}" --product-name "Kel Points Two" \
  --product-version 2.0
"$kelpack" tag "$work/$token-v1.exe" --trailer "campaign=first" > /dev/null
"$kelpack" tag "$work/$token-v2.exe" --trailer "campaign=second extra=only-two" > /dev/null

# The product's entry, every value of it and of its subkey, in an order of
# their names.
# Nothing when there is none.
registration() {
  local out
  out=$(wine_reg query "$key" /s 2> /dev/null) || return 0
  echo "$out" | tr -d '\r' | grep -v '^$' | sort
}

# Runs SETUP [ARGS...] /quiet with the log, held at POINT, and kills it there.
killed_at() {  # POINT SETUP [ARGS...]
  local point=$1 setup=$2 pid _
  shift 2
  rm -f "$flag" "$log"
  KEL_TEST_PAUSE=$point KEL_TEST_PAUSED=$(to_windows "$flag") "$wine_run" "$setup" "$@" /quiet "$L" \
    > /dev/null 2>&1 &
  local started=$!
  for _ in $(seq 1 600); do [ -e "$flag" ] && break; sleep 0.1; done
  [ -e "$flag" ] || fail "$point: never reached: $(tail -5 "$log" 2> /dev/null)"
  for pid in $(running_pids "$token-v[0-9][.]exe"); do kill -9 "$pid" 2> /dev/null || true; done
  wait "$started" 2> /dev/null || true
  for _ in $(seq 1 100); do [ -z "$(running_pids "$token-v[0-9][.]exe")" ] && break; sleep 0.05; done
  grep -q '^result: ' "$log" && fail "$point: the run ended by itself"
  [ -f "${killed_target:-$target}.kel-journal" ] || fail "$point: no journal beside the target"
}

uninstall_quietly() {  # WHAT
  rm -f "$log"
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L" || fail "$1: the uninstaller failed: $(cat "$log")"
  local _
  for _ in $(seq 1 600); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && break; sleep 0.1; done
  expect_eq "$1: the results of the uninstaller and its copy" "$(grep '^result: ' "$log" | tr '\n' ' ')" \
    "result: 0 result: 0 "
  [ ! -e "$target" ] || fail "$1: the target is still there: $(cd "$target" && find . | head)"
  [ -z "$(registration)" ] || fail "$1: still registered: $(registration)"
}

# An update killed in its registration: an older version's setup then
# recovers (what the registration says is read after the recovery) and is
# refused, so that what it leaves is the recovery's alone.
for point in registering registered; do
  run_setup "first-$point" "$work/$token-v1.exe" "$L"
  expect_eq "first install before $point: exit code" "$status" 0
  first=$(registration)
  echo "$first" | grep -q 'campaign    REG_SZ    first' || fail "first install: no trailer field: $first"
  echo "$first" | grep -q 'URLInfoAbout' || fail "first install: no web site: $first"
  killed_at "$point" "$work/$token-v2.exe"
  run_setup "older-after-$point" "$work/$token-v0.exe" "$L"
  expect_eq "older version after an update killed at $point: exit code" "$status" $((1638 & 255))
  grep -q '^recovered: the registration of .* is the earlier version.s again$' "$log" ||
    fail "update killed at $point: the registration was not recovered: $(grep -E '^(recover|put)' "$log")"
  expect_eq "update killed at $point: the registration" "$(registration)" "$first"
  expect_eq "update killed at $point: the file" "$(cat "$target/a.txt")" one
  [ ! -e "$target/b.txt" ] || fail "update killed at $point: the second version's file stays"
  uninstall_quietly "uninstall after an update killed at $point"
done

# A first install killed once its entry is written: the entry goes.
killed_at registered "$work/$token-v1.exe"
run_setup "older-after-first" "$work/$token-v0.exe" "$L"
expect_eq "older version after a first install killed: exit code" "$status" 0
[ "$(registration | grep -c 'DisplayVersion    REG_SZ    0.5')" = 1 ] ||
  fail "after a first install killed: the entry is not the older version's alone: $(registration)"
uninstall_quietly "uninstall after a first install killed"

custom_windows="$root_windows\\custom"
custom=$(to_unix "$custom_windows")
pointers='HKLM\Software\Kel-Setup\Journals'
pointer() { wine_reg query "$pointers" /v "$code" 2> /dev/null | tr -d '\r' | sed -n 's/.*REG_SZ    //p'; }
killed_target=$custom killed_at staged "$work/$token-v1.exe" "/target:$custom_windows"
[ -d "$custom.kel-staging" ] || fail "a first install killed at its own folder: no staging folder there"
expect_eq "a first install killed at its own folder: the pointer" "$(pointer)" "$custom_windows"
run_setup after-custom "$work/$token-v1.exe" "$L"
expect_eq "a setup after a first install killed at its own folder: exit code" "$status" 0
grep -qF "recovering: $custom_windows, where an interrupted run of $code worked" "$log" ||
  fail "the install killed at its own folder was not recovered: $(grep -E '^(recover|left)' "$log")"
for left in "$custom" "$custom.kel-staging" "$custom.kel-journal"; do
  [ ! -e "$left" ] || fail "a first install killed at its own folder: $left is still there"
done
expect_eq "after a first install killed at its own folder: the file" "$(cat "$target/a.txt")" one
expect_eq "after a first install killed at its own folder: the pointer" "$(pointer)" ""
uninstall_quietly "uninstall after a first install killed at its own folder"
# A pointer whose folder holds what bears our names, but no journal.
mkdir -p "$custom.kel-staging"
echo "not the engine's" > "$custom.kel-staging/file.txt"
wine_reg add "$pointers" /v "$code" /d "$custom_windows" /f > /dev/null
run_setup stale-pointer "$work/$token-v1.exe" "$L"
expect_eq "a setup after a stale pointer: exit code" "$status" 0
grep -qF "left: $custom_windows (a pointer of $code to it names no journal of the product: the pointer goes)" "$log" ||
  fail "the stale pointer is not named: $(grep -E '^(recover|left)' "$log")"
expect_eq "a stale pointer's folder" "$(cat "$custom.kel-staging/file.txt")" "not the engine's"
expect_eq "a stale pointer" "$(pointer)" ""
# The last pointer takes its keys with it (the other cases in the prefix
# may have theirs there meanwhile).
if others=$(wine_reg query "$pointers" 2> /dev/null); then
  echo "$others" | grep -q 'REG_SZ' || fail "the pointers' key is left empty"
fi
uninstall_quietly "uninstall after a stale pointer"

run_setup before-handover "$work/$token-v1.exe" "$L"
expect_eq "install before the hand-over: exit code" "$status" 0
rm -f "$flag" "$log"
KEL_TEST_PAUSE=uninstall-copy KEL_TEST_PAUSED=$(to_windows "$flag") \
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L" || fail "the uninstaller failed: $(cat "$log")"
for _ in $(seq 1 600); do [ -e "$flag" ] && break; sleep 0.1; done
[ -e "$flag" ] || fail "the uninstaller's copy never came to take the lock: $(cat "$log")"
# The copy waits for the uninstaller to end before it goes on: only its
# result is in the log.
expect_eq "the uninstaller's result" "$(grep '^result: ' "$log" | tr '\n' ' ')" "result: 0 "
during=$work/during.log
run_setup during-handover "$work/$token-v1.exe" /quiet "/log:$(to_windows "$during")"
expect_eq "a setup while the copy takes the lock over: exit code" "$status" $((1618 & 255))
grep -q '^another installation of .* is running (an uninstaller hands .* to its copy)$' "$during" ||
  fail "a setup while the copy takes the lock over: $(grep -E 'lock|running' "$during")"
rm -f "$flag"
for _ in $(seq 1 600); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && break; sleep 0.1; done
expect_eq "the uninstaller and its copy" "$(grep '^result: ' "$log" | tr '\n' ' ')" "result: 0 result: 0 "
grep -q '^run lock taken over from the uninstaller$' "$log" || fail "the copy did not take the lock over: $(cat "$log")"
[ ! -e "$target" ] || fail "after the hand-over: the target is still there"
[ -z "$(registration)" ] || fail "after the hand-over: still registered: $(registration)"

clean
echo "PASS [$label]"
