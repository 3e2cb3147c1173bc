#!/usr/bin/env bash
# Cancel pressed while files are being written asks first; No goes on, Yes
# stops: 1223, and the earlier installation and the temporary folder as they
# were.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

# An earlier installation, which the cancelled one must leave as it was.
mkdir -p "$target"
for i in 1 2 3; do echo "earlier $i" > "$target/part$i.bin"; done
echo "not the package's" > "$target/notes.txt"
snapshot before
start_setup
look_at running "$title" 100
# Cancel asks first; No goes on, Yes stops.
press running Cancel
look_at asked 'Cancel Setup'
photograph cancel-question
grep -qF "text Do you want to stop the setup of $product? Nothing will be installed." "$work/asked.window" ||
  fail "the question says: $(cat "$work/asked.window")"
press asked '&No'
look_at going-on "$title"
grep -qE '^button [0-9 ]+ 1 Cancel$' "$work/going-on.window" || fail "No did not go on: $(cat "$work/going-on.window")"
press going-on Cancel
look_at asked-again 'Cancel Setup'
press asked-again '&Yes'
expect_eq "exit code" "$(setup_exit)" 1223
grep -q "error 1223 ERROR_CANCELLED" "$log" || fail "the log names no cancel: $(cat "$log")"
snapshot after
expect_as_before before after
[ ! -e "$target.kel-staging" ] && [ ! -e "$target.kel-previous" ] || fail "a work folder is left"
echo "PASS [$label]"
