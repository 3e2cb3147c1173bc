#!/usr/bin/env bash
# A run that fails: the earlier installation's part4.bin is held by another
# process without sharing deletion, so moving it aside fails once everything
# is staged. /passive ends by itself; the default run's failure page says
# what failed, why, and where the log is, and waits for Finish. Each leaves
# the earlier installation and the temporary folder as they were.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

hold_earlier_file() {
  mkdir -p "$target"
  for i in 1 2 3 4 5 6; do echo "earlier $i" > "$target/part$i.bin"; done
  snapshot before
  # Straight to its file: "held" must be there while the probe waits.
  "$wine_run" "$probe" hold "$(to_windows "$target/part4.bin")" "$(to_windows "$release")" > "$work/hold.out" &
  hold_pid=$!
  children+=("$hold_pid")
  for _ in $(seq 1 1200); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || fail "the file could not be held: $(cat "$work/hold.out")"
}

# /passive: progress without Cancel, and no failure window to answer: the
# run ends by itself.
fail_passively() {
  start_setup /passive
  look_at passive "$title"
  ! grep -q '^button' "$work/passive.window" || fail "/passive shows a button: $(cat "$work/passive.window")"
  expect_eq "/passive exit code" "$(setup_exit)" 32
  grep -qF "failed: moving aside the earlier $target_windows\\part4.bin: error 32" "$log" ||
    fail "the log names another failure: $(cat "$log")"
  snapshot passive
  expect_as_before before passive
}

# The default: the failure page says what failed, and waits.
fail_with_window() {
  start_setup
  wait_page failed "$title" "^text $product was not installed\$" 180
  photograph failed
  expect_on_screen "$title"
  # The system's words for 32 (Wine's are "Sharing violation."), the step
  # and the log.
  grep -qiE "^text Setup could not finish; your computer is as it was before\. \|  \| .*(used by another process|sharing violation).* \(error 32\) \|  \| Failed: moving aside the earlier .*part4\.bin \|  \| What Setup did is in its log: .*engine\.log\$" \
    "$work/failed.window" || fail "the failure page says: $(cat "$work/failed.window")"
  grep -qF "Failed: moving aside the earlier $target_windows\\part4.bin" "$work/failed.window" ||
    fail "the failure page names another step: $(cat "$work/failed.window")"
  expect_fits failed
  kill -0 "$run_pid" 2> /dev/null || fail "the setup ended without waiting for its failure page"
  press failed '&Finish'
  expect_eq "exit code" "$(setup_exit)" 32
  touch "$release"
  wait "$hold_pid" || true
  snapshot after
  expect_as_before before after
}

hold_earlier_file
fail_passively
fail_with_window
echo "PASS [$label]"
