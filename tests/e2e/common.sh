# What every end-to-end script shares: the tools and folders that CTest
# passes in the environment (see CMakeLists.txt), the case's own work folder,
# the failure and comparison helpers and the path conversions. A case is the
# script cases/NAME.sh, registered as the test e2e.NAME; it sources this
# through harness.sh or window.sh, and its file name is the name its
# failures carry and its work folder's.
set -euo pipefail

case_name=$(basename "$0" .sh)
label=$case_name
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
kelpack=$KEL_E2E_KELPACK
win=$KEL_E2E_WINDOWS_BUILD
loader=$win/loader/kel-loader.exe
engine=$win/engine/sample-engine.dll
wine_run=${KEL_WINE_RUN:-$top/scripts/wine-run}
# The Wine prefix (window.sh's cases have one of their own). KEL_WINEARCH=win64
# runs the case in a 64-bit (WoW64) prefix as scripts/wine-run does; the
# setup stays a 32-bit program there, so it sees the x86 side of 64-bit
# Windows: %ProgramFiles% is the "(x86)" folder, the 32-bit system DLLs are
# in syswow64, and HKLM\Software is its WOW6432Node view. program_files is
# the folder a 32-bit program's package goes to, program_files_native a
# 64-bit program's.
wine_arch=${KEL_WINEARCH:-win32}
case $wine_arch in
  win32)
    prefix=${KEL_WINEPREFIX:-$top/build/wineprefix}
    program_files='C:\Program Files'
    program_files_native='C:\Program Files'
    system_x86='C:\windows\system32' ;;
  win64)
    prefix=${KEL_WINEPREFIX:-$top/build/wineprefix-win64}
    program_files='C:\Program Files (x86)'
    program_files_native='C:\Program Files'
    system_x86='C:\windows\syswow64' ;;
  *) echo "FAIL [$label]: KEL_WINEARCH is win32 or win64, not $wine_arch" >&2; exit 1 ;;
esac
# A failure names the kind of prefix it happened in, as the test's name does.
[ "$wine_arch" = win32 ] || label=$case_name.$wine_arch
work=$KEL_E2E_WORK/$case_name
# Package times come from the files, not from a reproducible-build date.
unset SOURCE_DATE_EPOCH

fail() { echo "FAIL [$label]: $*" >&2; exit 1; }
expect_eq() {  # WHAT ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got [$2], expected [$3]"
}

# Host paths reach Wine through drive Z:, the prefix's C: is drive_c.
to_windows() { local p=$1; echo "Z:${p//\//\\}"; }
to_unix() {  # C:\a\b -> $prefix/drive_c/a/b
  local p=${1#[Cc]:\\}
  echo "$prefix/drive_c/${p//\\//}"
}

expect_built() {  # FILE...
  local f
  for f in "$@"; do
    [ -f "$f" ] || fail "missing $f (build the Windows configuration first)"
  done
}

# reg.exe on the registry as a 32-bit program sees it, which is where the
# setup writes: the same keys in a 32-bit prefix, WOW6432Node in a 64-bit one.
wine_reg() { "$wine_run" reg "$@" /reg:32; }
# The 64-bit view, where a 64-bit program's package registers (the same keys
# as wine_reg's in a 32-bit prefix).
wine_reg64() { "$wine_run" reg "$@" /reg:64; }

# The Unix processes, not ended, whose command line matches the extended
# regular expression PATTERN (one that does not match itself, as
# "name[.]exe" does not, or grep's own command line would).
running_pids() {  # PATTERN
  local pid
  for pid in $(grep -lE "$1" /proc/[0-9]*/cmdline 2> /dev/null | cut -d/ -f3); do
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null)" != Z ] && echo "$pid"
  done
  return 0
}
# The Unix processes that run the Windows program whose file is named NAME
# (a name no other run has), to stop or kill: in a 64-bit prefix the process
# a case starts is a launcher beside it. Nothing when none runs it within
# 60 s.
unix_pids() {  # NAME
  local _ found
  for _ in $(seq 1 600); do
    found=$(running_pids "${1//./[.]}" | tr '\n' ' ')
    [ -n "$found" ] && echo "$found" && return
    sleep 0.1
  done
}
# Stops the Unix processes PIDS and returns once each of their threads is
# stopped: a thread inside a system call (a write of the payload) ends it
# first, so a look at the files right after kill -STOP could still see them
# change.
stop_processes() {  # PIDS...
  local _ pid task stopped
  kill -STOP "$@"
  for _ in $(seq 1 100); do
    stopped=1
    for pid in "$@"; do
      for task in /proc/"$pid"/task/*/stat; do
        [ -e "$task" ] || continue
        # The state follows the thread's name in parentheses, which may hold spaces.
        case "$(sed 's/.*) //' "$task" 2> /dev/null | cut -d' ' -f1)" in T | t | Z | X | '') ;; *) stopped=0 ;; esac
      done
    done
    [ "$stopped" = 1 ] && return 0
    sleep 0.05
  done
  return 0
}

# An empty work folder for the run; the last run's stays for a look after it.
start_work() {
  rm -rf "$work"
  mkdir -p "$work"
}
