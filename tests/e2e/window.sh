# What the cases of the engine's windows share: a setup package run under
# Wine on an Xvfb display of their own, its windows looked at by the window
# probe (window-probe/probe.cpp), photographed with xwd, and its buttons
# pressed with xdotool (real pointer events through the X server). The cases
# are cases/window-*.sh; KEL_E2E_WINDOW_PREFIX may name their Wine prefix
# (one for each of KEL_WINEARCH's two kinds by default).
#
# A prefix of their own: its Wine processes draw on this script's display,
# while the other cases run with none (where a message box returns at once).
# CTest runs these cases one at a time (RESOURCE_LOCK), and each waits for its
# prefix's server to end before it stops its display. Sourcing this starts
# the display and builds the package, once for the three cases.
# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ "$wine_arch" = win64 ]; then
  export KEL_WINEPREFIX=${KEL_E2E_WINDOW_PREFIX:-$top/build/wineprefix-window-win64}
else
  export KEL_WINEPREFIX=${KEL_E2E_WINDOW_PREFIX:-$top/build/wineprefix-window}
fi
prefix=$KEL_WINEPREFIX

probe=$win/tests/e2e/window-probe/kel-window-probe.exe
expect_built "$kelpack" "$loader" "$engine" "$probe"
for tool in Xvfb xwd xwdtopnm pnmtopng pamcut pnmtoplainpnm xdotool xwininfo; do
  command -v "$tool" > /dev/null || fail "missing $tool (scripts/bootstrap installs it)"
done
start_work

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
# Built once for the three cases (per engine, loader and kelpack); files
# only, so that each case installs afresh at its target.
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
  "$kelpack" build -o "$setup.new" --engine "$engine" --loader "$loader" --preset 0 --no-register \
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
# An engine file left by a run that an earlier, failed test killed, and an
# uninstaller's copy, which waits for the next start of the system: the
# cases compare %TEMP% before and after a run, which removes such copies,
# and Wine's start of a prefix deletes what was scheduled. This prefix is
# these cases' own.
rm -rf "$temp"/Kel-*.dll "$temp"/kel-uninstall-*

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
# The window TITLE once it shows TEXT (a line of the probe's, e.g. "text
# Welcome..." or "button ... 1 &Next >" as a pattern for grep -E), within
# SECONDS (default 60): the pages change inside one window.
wait_page() {  # NAME TITLE PATTERN [SECONDS]
  local _
  for _ in $(seq 1 $((${4:-60} * 4))); do
    if probe window "$2" 1 > "$work/$1.window" 2> /dev/null && grep -qE -- "$3" "$work/$1.window"; then return 0; fi
    sleep 0.25
  done
  fail "$1: \"$2\" never showed /$3/: $(cat "$work/$1.window" 2> /dev/null) $(cat "$log" 2> /dev/null)"
}
# Fails when a text or label of the window NAME looked at does not fit.
expect_fits() {  # NAME
  ! grep -q '^overflow' "$work/$1.window" || fail "$1: texts cut off: $(grep '^overflow' "$work/$1.window")"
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
