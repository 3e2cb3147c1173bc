#!/usr/bin/env bash
# /? on a display: the usage in a window that waits for OK, then exit 0 and
# nothing installed; a mistyped option gets the same text as an error, and 87.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

show_usage() {  # NAME TITLE EXIT OPTIONS...
  local name=$1 shown=$2 code=$3
  shift 3
  snapshot "$name-before"
  start_setup "$@"
  look_at "$name" "$shown"
  photograph "$name"
  expect_on_screen "$shown"
  grep -qF '/quiet or /S' "$work/$name.window" && grep -qF '/D=<folder>' "$work/$name.window" ||
    fail "$name: the window holds no usage: $(cat "$work/$name.window")"
  kill -0 "$run_pid" 2> /dev/null || fail "$name: the setup ended without waiting for its window"
  press "$name" OK
  expect_eq "$name: exit code" "$(setup_exit)" "$code"
  [ ! -e "$target" ] || fail "$name: the usage installed into $target_windows"
  snapshot "$name-after"
  expect_as_before "$name-before" "$name-after"
}

show_usage help 'Setup options' 0 /?
show_usage unknown 'Setup: unknown option' 87 /frobnicate
grep -qF 'text Unknown option: /frobnicate' "$work/unknown.window" ||
  fail "the refusal does not name the word: $(cat "$work/unknown.window")"
echo "PASS [$label]"
