#!/usr/bin/env bash
# A setup whose run lock's name another program took first is not held up
# by it for ever: whatever that program made of the name (a mutex whose
# access list shuts this setup out, a mutex it holds whose owner is another
# user, an object of another kind), the setup, with /quiet and without,
# fails at once with the code the README gives, names the lock in its log
# and writes nothing; once the name is free again it installs.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

holder=$win/tests/e2e/holder/kel-e2e-holder.exe
expect_built "$holder"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F61}'
lock="Global\\Kel-Setup-$code"
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\lock-name\app'
target=$(to_unix "$target_windows")
wine_reg delete "$key" /f > /dev/null 2>&1 || true
rm -rf "$(to_unix 'C:\kel-e2e\lock-name')"

mkdir -p "$work/payload"
echo "lock" > "$work/payload/a.txt"
build_product "$work/setup.exe" "$engine" "$work/payload" --product-code "$code" --product-name "Kel Lock Name" \
  --arguments "/target:$target_windows"

holder_pid=
finish() {
  local status=$?
  touch "$work/stop"
  [ -z "$holder_pid" ] || wait "$holder_pid" 2> /dev/null || true
  exit "$status"
}
trap finish EXIT

# Another program makes the lock's name first, as KIND with the security
# descriptor SDDL, and holds it until release.
take_name() {  # KIND SDDL
  rm -f "$work/ready" "$work/stop"
  "$wine_run" "$holder" "$1" "$lock" "$2" "$(to_windows "$work/ready")" "$(to_windows "$work/stop")" &
  holder_pid=$!
  local _
  for _ in $(seq 1 600); do
    [ -e "$work/ready" ] && return
    kill -0 "$holder_pid" 2> /dev/null || fail "$1 $2: the holder ended: exit status $(wait "$holder_pid"; echo $?)"
    sleep 0.1
  done
  fail "$1 $2: the holder never made the name"
}
release_name() {
  touch "$work/stop"
  wait "$holder_pid" || fail "the holder failed"
  holder_pid=
}

# kind | security descriptor | exit code
while IFS='|' read -r kind sddl expected; do
  take_name "$kind" "$sddl"
  for level in /quiet /passive ""; do
    what="a $kind of the lock's name ($sddl), setup ${level:-without options}"
    log=$work/taken.log
    rm -f "$log"
    run_setup taken "$work/setup.exe" $level "/log:$(to_windows "$log")"
    expect_eq "$what: exit code" "$status" "$expected"
    grep -qF "refused: another program has taken the name of this product's run lock, $lock (error $expected)" \
      "$log" || fail "$what: the log does not name the lock: $(grep -E 'lock|refused' "$log")"
    [ ! -e "$target" ] || fail "$what: the target was made"
    ! wine_reg query "$key" > /dev/null 2>&1 || fail "$what: registered"
  done
  release_name
done << 'EOF'
mutex|D:P|5
mutex|O:S-1-5-21-1-2-3-4D:(A;;GA;;;WD)|5
event|D:(A;;GA;;;WD)|6
EOF

run_setup free "$work/setup.exe" /quiet "/log:$(to_windows "$work/free.log")"
expect_eq "once the name is free: exit code" "$status" 0
[ "$(cat "$target/a.txt")" = lock ] || fail "once the name is free: not installed"
grep -qF "run lock: $lock" "$work/free.log" || fail "once the name is free: no lock taken"
wine_reg delete "$key" /f > /dev/null 2>&1 || true
rm -rf "$(to_unix 'C:\kel-e2e\lock-name')"
echo "PASS [$label]"
