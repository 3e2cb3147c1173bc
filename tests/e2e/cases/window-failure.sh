#!/usr/bin/env bash
# A run that fails: the earlier installation has a folder where the package
# has part4.bin, so the commit fails once everything is staged (a file in
# use no longer gets that far: window-in-use.sh). /passive ends by itself;
# the default run's failure page says what failed, why, and where the log
# is, and waits for Finish. Each leaves the earlier installation and the
# temporary folder as they were.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

folder_in_the_way() {
  mkdir -p "$target"
  for i in 1 2 3 5 6; do echo "earlier $i" > "$target/part$i.bin"; done
  mkdir -p "$target/part4.bin"
  echo "the user's" > "$target/part4.bin/notes.txt"
  snapshot before
}

# /passive: progress without Cancel, and no failure window to answer: the
# run ends by itself.
fail_passively() {
  start_setup /passive
  look_at passive "$title"
  ! grep -q '^button' "$work/passive.window" || fail "/passive shows a button: $(cat "$work/passive.window")"
  expect_eq "/passive exit code" "$(setup_exit)" 267
  grep -qF "failed: replacing the folder $target_windows\\part4.bin: error 267" "$log" ||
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
  # The system's words for 267 (a folder name that is not valid), the step
  # and the log.
  grep -qiE "^text Setup could not finish; your computer is as it was before\. \|  \| .*director.* \(error 267\) \|  \| Failed: replacing the folder .*part4\.bin \|  \| What Setup did is in its log: .*engine\.log\$" \
    "$work/failed.window" || fail "the failure page says: $(cat "$work/failed.window")"
  grep -qF "Failed: replacing the folder $target_windows\\part4.bin" "$work/failed.window" ||
    fail "the failure page names another step: $(cat "$work/failed.window")"
  expect_fits failed
  kill -0 "$run_pid" 2> /dev/null || fail "the setup ended without waiting for its failure page"
  press failed '&Finish'
  expect_eq "exit code" "$(setup_exit)" 267
  snapshot after
  expect_as_before before after
}

folder_in_the_way
fail_passively
fail_with_window
echo "PASS [$label]"
