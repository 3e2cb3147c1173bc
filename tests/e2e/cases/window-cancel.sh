#!/usr/bin/env bash
# Cancel pressed while files are being written: 1223, and the earlier
# installation and the temporary folder as they were.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

# An earlier installation, which the cancelled one must leave as it was.
mkdir -p "$target"
for i in 1 2 3; do echo "earlier $i" > "$target/part$i.bin"; done
echo "not the package's" > "$target/notes.txt"
snapshot before
start_setup
look_at running "$title" 100
press running Cancel
expect_eq "exit code" "$(setup_exit)" 1223
grep -q "error 1223 ERROR_CANCELLED" "$log" || fail "the log names no cancel: $(cat "$log")"
snapshot after
expect_as_before before after
[ ! -e "$target.kel-staging" ] && [ ! -e "$target.kel-previous" ] || fail "a work folder is left"
echo "PASS [$label]"
