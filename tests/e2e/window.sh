#!/usr/bin/env bash
# The engine's windows as a user sees them: a setup package run under Wine on
# an Xvfb display of its own, its windows looked at by the window probe
# (window-probe/probe.cpp), photographed with xwd, and its buttons pressed
# with xdotool (real pointer events through the X server).
#   Usage: window.sh CASE   (progress, cancel, failure; the environment as
#   for e2e.sh; KEL_E2E_WINDOW_PREFIX may name the Wine prefix of these cases)
#
# A prefix of their own: its Wine processes draw on this script's display,
# while the other cases run with none (where a message box returns at once).
# CTest runs these cases one at a time (RESOURCE_LOCK), and each waits for its
# prefix's server to end before it stops its display.
set -euo pipefail

case_name=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
kelpack=$KEL_E2E_KELPACK
win=$KEL_E2E_WINDOWS_BUILD
loader=$win/loader/kel-loader.exe
engine=$win/engine/sample-engine.dll
probe=$win/tests/e2e/window-probe/kel-window-probe.exe
wine_run=${KEL_WINE_RUN:-$top/scripts/wine-run}
export KEL_WINEPREFIX=${KEL_E2E_WINDOW_PREFIX:-$top/build/wineprefix-window}
prefix=$KEL_WINEPREFIX
work=$KEL_E2E_WORK/window-$case_name
unset SOURCE_DATE_EPOCH

label=window-$case_name
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

for f in "$kelpack" "$loader" "$engine" "$probe"; do
  [ -f "$f" ] || fail "missing $f (build the Windows configuration first)"
done
for tool in Xvfb xwd xwdtopnm pnmtopng pamcut pnmtoplainpnm xdotool xwininfo; do
  command -v "$tool" > /dev/null || fail "missing $tool (scripts/bootstrap installs it)"
done
rm -rf "$work"
mkdir -p "$work"


# ---- The display, and the end of everything started here -------------------

xvfb_pid=
children=()
release=$work/release  # a holding probe lets go once it exists
finish() {
  local status=$? pid
  touch "$release"
  for pid in "${children[@]}"; do kill "$pid" 2> /dev/null || true; done
  # Every Wine process of the prefix ends before the display goes away.
  if [ -f "$prefix/.kel-ready" ]; then
    WINEPREFIX=$prefix timeout 60 wineserver -w 2> /dev/null || WINEPREFIX=$prefix wineserver -k 2> /dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
  fi
  exit "$status"
}
trap finish EXIT

"$wine_run"  # the prefix, made once
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 600); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2> /dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb gave no display number"
export DISPLAY=:$(head -n 1 "$work/display")
export KEL_WINE_DISPLAY=$DISPLAY

probe() { "$wine_run" "$probe" "$@" | tr -d '\r'; }

# ---- The package ---------------------------------------------------------------

# Incompressible bytes decode at a steady pace, slow enough that the window
# stays up for seconds: the reader's own speed holds it, not a test hook.
# Built once for the three cases (per engine, loader and kelpack).
product='Kel Window Demo'
title="$product Setup"
key=$(cat "$engine" "$loader" "$kelpack" | sha256sum | cut -c1-16)
package_dir=$KEL_E2E_WORK/window-package-$key
setup=$package_dir/setup.exe
exec 9> "$KEL_E2E_WORK/window-package.lock"
flock 9
if [ ! -f "$setup" ]; then
  rm -rf "$KEL_E2E_WORK"/window-package-*
  mkdir -p "$package_dir/payload"
  for i in 1 2 3 4 5 6; do head -c 8000000 /dev/urandom > "$package_dir/payload/part$i.bin"; done
  "$kelpack" build -o "$setup.new" --engine "$engine" --loader "$loader" --preset 0 \
    --product-name "$product" --product-version 2.5.1 "$package_dir/payload" > "$work/kelpack.out" 2>&1 ||
    fail "kelpack build: $(cat "$work/kelpack.out")"
  mv "$setup.new" "$setup"
fi
flock -u 9
exec 9>&-
payload=$package_dir/payload

target_windows='C:\kel-window\app'
target=$(to_unix "$target_windows")
rm -rf "$(dirname "$target")"
mkdir -p "$(dirname "$target")"
log=$work/engine.log
temp=$prefix/drive_c/users/$(whoami)/Temp
# An engine file left by a run that an earlier, failed test killed; this
# prefix is these cases' own.
rm -f "$temp"/Kel-*.dll

# start_setup [OPTIONS...]: runs the setup in the background through the
# probe, which writes its whole exit code to $work/run.out.
start_setup() {
  probe run "$(to_windows "$setup") /target:$target_windows /log:$(to_windows "$log") $*" > "$work/run.out" &
  run_pid=$!
  children+=("$run_pid")
}
# The setup's exit code, once it has ended (within 180 s).
setup_exit() {
  local _
  for _ in $(seq 1 1800); do kill -0 "$run_pid" 2> /dev/null || break; sleep 0.1; done
  kill -0 "$run_pid" 2> /dev/null && fail "the setup did not end: $(cat "$log" 2> /dev/null)"
  wait "$run_pid" || true
  sed -n 's/^exit //p' "$work/run.out"
}

# The window TITLE, once it is up (and its bar at BAR thousandths or more).
look_at() {  # NAME TITLE [BAR]
  probe window "$2" 120 ${3:-} > "$work/$1.window" || fail "no window \"$2\" appeared: $(cat "$log" 2> /dev/null)"
}
# A PNG of the whole screen, kept for a person to look at.
photograph() {  # NAME
  xwd -root -silent > "$work/$1.xwd"
  xwdtopnm "$work/$1.xwd" 2> /dev/null > "$work/$1.ppm"
  pnmtopng "$work/$1.ppm" 2> /dev/null > "$work/$1.png"
  echo "screenshot: $work/$1.png" >&2
}
pixel() {  # NAME X Y: "R G B" of the screenshot's pixel
  pamcut -left "$2" -top "$3" -width 1 -height 1 "$work/$1.ppm" | pnmtoplainpnm | tail -n +4 | xargs
}
# Presses the button LABEL of the window NAME looked at, with the pointer.
press() {  # NAME LABEL
  local x y w h
  read -r x y w h < <(awk -v label="$2" '$1 == "button" && substr($0, index($0, $7)) == label {print $2, $3, $4, $5}' \
    "$work/$1.window")
  [ -n "${h:-}" ] || fail "$1: no button $2: $(cat "$work/$1.window")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
# The window on the X server: Wine names it after the Windows title.
expect_on_screen() {  # TITLE
  xwininfo -root -tree | grep -qF "\"$1\":" || fail "\"$1\" is not among the X windows: $(xwininfo -root -tree)"
}

# What a failed or cancelled run must leave: the folder beside the target and
# the temporary folder as they were.
snapshot() {  # NAME
  (cd "$(dirname "$target")" && find . -printf '%p %s\n' | sort && find . -type f -exec sha256sum {} + | sort) \
    > "$work/$1.folder"
  (cd "$temp" && find . | sort) > "$work/$1.temp"
}
expect_as_before() {  # BEFORE AFTER
  cmp -s "$work/$1.folder" "$work/$2.folder" ||
    fail "the target's folder changed: $(diff "$work/$1.folder" "$work/$2.folder")"
  cmp -s "$work/$1.temp" "$work/$2.temp" || fail "%TEMP% changed: $(diff "$work/$1.temp" "$work/$2.temp")"
}

case "$case_name" in

progress)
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
  expect_eq "exit code" "$(setup_exit)" 0
  for f in "$payload"/*; do cmp -s "$f" "$target/$(basename "$f")" || fail "$(basename "$f") not installed"; done
  # The Loader's manifest brings common controls 6 into its process, and the
  # engine's window gets them without an activation context of its own.
  sxs='C:\\windows\\winsxs\\x86_microsoft\.windows\.common-controls_[0-9a-f]+_6\.0\.[^\\]+\\comctl32\.dll'
  grep -qE "^window: progress with Cancel; the bar drawn by $sxs .*, buttons by $sxs\$" "$log" ||
    fail "not common controls 6: $(grep '^window' "$log")"

  # /quiet, over the installation just made: files are being written, yet
  # no window is up.
  start_setup /quiet
  for _ in $(seq 1 1200); do
    [ -n "$(find "$target.kel-staging" -name 'part*' 2> /dev/null)" ] && break
    sleep 0.1
  done
  [ -n "$(find "$target.kel-staging" -name 'part*' 2> /dev/null)" ] || fail "/quiet: nothing was being written"
  ! probe window "$title" 0 > "$work/quiet.window" || fail "/quiet shows a window: $(cat "$work/quiet.window")"
  expect_eq "/quiet exit code" "$(setup_exit)" 0
  grep -qx 'window: none (/quiet)' "$log" || fail "/quiet: $(grep '^window' "$log")"
  ;;

cancel)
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
  ;;

failure)
  # The earlier installation's part4.bin is held by another process without
  # sharing deletion: moving it aside fails once everything is staged.
  mkdir -p "$target"
  for i in 1 2 3 4 5 6; do echo "earlier $i" > "$target/part$i.bin"; done
  snapshot before
  # Straight to its file: "held" must be there while the probe waits.
  "$wine_run" "$probe" hold "$(to_windows "$target/part4.bin")" "$(to_windows "$release")" > "$work/hold.out" &
  hold_pid=$!
  children+=("$hold_pid")
  for _ in $(seq 1 1200); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || fail "the file could not be held: $(cat "$work/hold.out")"

  # /passive: progress without Cancel, and no failure window to answer: the
  # run ends by itself.
  start_setup /passive
  look_at passive "$title"
  ! grep -q '^button' "$work/passive.window" || fail "/passive shows a button: $(cat "$work/passive.window")"
  expect_eq "/passive exit code" "$(setup_exit)" 32
  grep -qF "failed: moving aside the earlier $target_windows\\part4.bin: error 32" "$log" ||
    fail "the log names another failure: $(cat "$log")"
  snapshot passive
  expect_as_before before passive

  # The default: the failure window says what failed, and waits.
  start_setup
  look_at failed "$title failed"
  photograph failed
  expect_on_screen "$title failed"
  grep -qF "text $product 2.5.1 was not installed. |  | Failed: moving aside the earlier $target_windows\\part4.bin | " \
    "$work/failed.window" || fail "the failure window says: $(cat "$work/failed.window")"
  # The system's words for 32 (Wine's are "Sharing violation.").
  grep -qiE "^text .*(used by another process|sharing violation).* \(error 32\)\$" "$work/failed.window" ||
    fail "the failure window names no cause: $(cat "$work/failed.window")"
  kill -0 "$run_pid" 2> /dev/null || fail "the setup ended without waiting for its failure window"
  press failed OK
  expect_eq "exit code" "$(setup_exit)" 32
  touch "$release"
  wait "$hold_pid" || true
  snapshot after
  expect_as_before before after
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASS [$label]"
