#!/usr/bin/env bash
# A second setup of a product while the first one runs: a window says
# "Another installation of <product> is running" with Cancel; Cancel ends
# it with 1223 and nothing done, and without Cancel it goes on by itself
# once the first one has ended.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

# A product of its own (the cases' shared package registers none), over
# the shared payload so that its first run is still writing when stopped.
code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F52}'
product='Kel Wait Demo'
title="$product Setup"
"$wine_run" reg delete "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" /f /reg:32 \
  > /dev/null 2>&1 || true
setup=$work/wait-setup.exe
# One stream (a block as large as the payload): this case is about the
# wait, and its first run is stopped and continued while it decodes.
"$kelpack" build -o "$setup" --engine "$engine" --loader "$loader" --preset 0 --block-size 1G --product-code "$code" \
  --product-name "$product" --product-version 1.0 "$payload" > "$work/kelpack.out" 2>&1 ||
  fail "kelpack build: $(cat "$work/kelpack.out")"

# The first run, /quiet, stopped once it holds the product's lock.
first_log=$work/first.log
cp "$setup" "$work/first-wait-setup.exe"
"$wine_run" "$work/first-wait-setup.exe" "/target:$target_windows" "/log:$(to_windows "$first_log")" /quiet &
first=$!
children+=("$first")
for _ in $(seq 1 1200); do grep -q '^run lock: ' "$first_log" 2> /dev/null && break; sleep 0.1; done
grep -q '^run lock: ' "$first_log" 2> /dev/null || fail "the first run took no lock: $(cat "$first_log" 2> /dev/null)"
read -r -a first_unix < <(unix_pids first-wait-setup.exe)
[ "${#first_unix[@]}" -gt 0 ] || fail "the first run's process was not found"
children+=("${first_unix[@]}")
stop_processes "${first_unix[@]}"

# The waiting window, and Cancel.
snapshot before
start_setup
look_at waiting "$title"
photograph waiting
expect_on_screen "$title"
grep -qx "text Another installation of $product 1.0 is running." "$work/waiting.window" ||
  fail "no message: $(cat "$work/waiting.window")"
grep -qx "text Setup goes on by itself once it has ended." "$work/waiting.window" ||
  fail "no word of going on: $(cat "$work/waiting.window")"
grep -qE '^button [0-9 ]+ 1 Cancel$' "$work/waiting.window" || fail "no Cancel: $(cat "$work/waiting.window")"
! grep -q '^bar ' "$work/waiting.window" || fail "a bar while waiting: $(cat "$work/waiting.window")"
press waiting Cancel
expect_eq "cancelled: exit code" "$(setup_exit)" 1223
grep -qx 'cancelled while waiting: nothing done' "$log" || fail "the cancel is not logged: $(cat "$log")"
snapshot after
expect_as_before before after

# Waiting again; the first run goes on, and then this one by itself.
start_setup
look_at waiting-again "$title"
kill -CONT "${first_unix[@]}"
for _ in $(seq 1 1800); do kill -0 "$first" 2> /dev/null || break; sleep 0.1; done
wait "$first" || fail "the first run failed: $(cat "$first_log")"
# Going on, it installs and ends on its finish page like any interactive run.
wait_page finish-after-wait "$title" "^text $product is installed\$" 180
press finish-after-wait '&Finish'
expect_eq "the waiting run: exit code" "$(setup_exit)" 0
grep -qx 'the other installation has ended: going on' "$log" || fail "$(cat "$log")"
for f in "$payload"/*; do cmp -s "$f" "$target/$(basename "$f")" || fail "$(basename "$f") not installed"; done
"$wine_run" "$target/uninstall.exe" /uninstall /quiet > /dev/null 2>&1 || fail "the uninstaller failed"
rm -f "$work"/*wait-setup.exe  # the packages are large; the screenshots stay
echo "PASS [$label]"
