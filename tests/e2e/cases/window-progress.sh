#!/usr/bin/env bash
# The progress page of a run as the user starts it (a package without pages
# of its own: progress, then finish): the product, the file being
# installed, a Cancel button, a bar that fills, common controls 6, then the
# finish page that waits for Finish; then /quiet, which shows none.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

show_progress() {
  start_setup
  look_at progress "$title" 100
  photograph progress
  expect_on_screen "$title"
  grep -qx "text Installing $product 2.5.1" "$work/progress.window" ||
    fail "no product line: $(cat "$work/progress.window")"
  grep -qE '^text part[1-6]\.bin$' "$work/progress.window" || fail "no file shown: $(cat "$work/progress.window")"
  grep -qE '^button [0-9 ]+ 1 Cancel$' "$work/progress.window" || fail "no Cancel: $(cat "$work/progress.window")"
  # The bar's fill, read from the picture: its first tenth is drawn in
  # another colour than its empty end.
  read -r bx by bw bh position maximum < <(awk '$1 == "bar" {print $2, $3, $4, $5, $6, $7}' "$work/progress.window")
  expect_eq "bar range" "$maximum" 1000
  [ "$position" -ge 100 ] || fail "bar at $position"
  filled=$(pixel progress $((bx + bw / 20)) $((by + bh / 2)))
  empty=$(pixel progress $((bx + bw - 3)) $((by + bh / 2)))
  [ "$filled" != "$empty" ] || fail "the bar looks empty in the picture (both $filled)"
  # Then the finish page says what was done, and waits for Finish.
  wait_page finish "$title" "^text $product is installed\$" 180
  photograph finish
  grep -qF "text Setup installed $product 2.5.1 into: |  | $target_windows |  | Click Finish to close Setup." \
    "$work/finish.window" || fail "the finish page says: $(cat "$work/finish.window")"
  ! grep -qE '^button .* (Cancel|< &Back)$' "$work/finish.window" || fail "the finish page offers to go back"
  expect_fits finish
  kill -0 "$run_pid" 2> /dev/null || fail "the setup ended without waiting for Finish"
  press finish '&Finish'
  expect_eq "exit code" "$(setup_exit)" 0
  for f in "$payload"/*; do cmp -s "$f" "$target/$(basename "$f")" || fail "$(basename "$f") not installed"; done
  # The Loader's manifest brings common controls 6 into its process, and the
  # engine's window gets them without an activation context of its own.
  sxs='C:\\windows\\winsxs\\x86_microsoft\.windows\.common-controls_[0-9a-f]+_6\.0\.[^\\]+\\comctl32\.dll'
  grep -qE "^window: progress with Cancel; the bar drawn by $sxs .*, buttons by $sxs\$" "$log" ||
    fail "not common controls 6: $(grep '^window' "$log")"
}

# /quiet, over the installation just made: files are being written, yet
# no window is up.
install_quietly() {
  start_setup /quiet
  for _ in $(seq 1 1200); do
    [ -n "$(find "$target.kel-staging" -name 'part*' 2> /dev/null)" ] && break
    sleep 0.1
  done
  [ -n "$(find "$target.kel-staging" -name 'part*' 2> /dev/null)" ] || fail "/quiet: nothing was being written"
  ! probe window "$title" 0 > "$work/quiet.window" || fail "/quiet shows a window: $(cat "$work/quiet.window")"
  expect_eq "/quiet exit code" "$(setup_exit)" 0
  grep -qx 'pages: none (/quiet)' "$log" && grep -qx 'window: none' "$log" || fail "/quiet: $(grep '^window\|^pages' "$log")"
}

show_progress
install_quietly
echo "PASS [$label]"
