#!/usr/bin/env bash
# A setup killed by its process id (kill -9: what a crash, a power cut or
# Task Manager does) at several points of an install of a 64 MiB payload, of
# an update of an installed first version and of an uninstall; each time the
# next run finishes what the dead one left and succeeds. An update killed
# half-way leaves the first version whole and uninstallable.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F44}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\kill\app'
target=$(to_unix "$target_windows")
# A name no other process has on its command line: the runs of this case
# are found, and killed, by it alone.
token="kel-kill-$wine_arch-$$"
log=$work/$token.log
L="/log:$(to_windows "$log")"

# 256 files of 256 KiB, each 4 copies of a random 64 KiB block: the archive
# stays small, the installation writes 64 MiB, and its commit has many
# steps to be killed in. The second version changes every fourth file,
# drops one and adds one. Only the hashes are kept.
make_versions() {
  wine_reg delete "$key" /f > /dev/null 2>&1 || true
  rm -rf "$(to_unix 'C:\kel-e2e\kill')"
  local i block
  mkdir -p "$work/v1/data" "$work/v2/data"
  for i in $(seq -w 1 256); do
    block=$(head -c 49152 /dev/urandom | base64 -w0)
    printf '%s%s%s%s' "$block" "$block" "$block" "$block" > "$work/v1/data/part-$i.bin"
    if [ $((10#$i % 4)) -eq 0 ]; then
      printf 'second version of %s\n' "$i" > "$work/v2/data/part-$i.bin"
    elif [ "$i" != 256 ]; then
      cp "$work/v1/data/part-$i.bin" "$work/v2/data/"
    fi
  done
  echo "only in the second version" > "$work/v2/data/added.txt"
  for v in v1 v2; do
    build_package "$work/setup-$v.exe" "$engine" "$work/$v" --product-code "$code" --product-name "Kel Kill Test" \
      --product-version "${v#v}.0" --arguments "/target:$target_windows"
    (cd "$work/$v" && find . -type f | sort | xargs sha256sum) > "$work/$v.sums"
    rm -rf "${work:?}/$v"
  done
}

# The target holds VERSION's files, its uninstaller and list, the
# registration names VERSION, and nothing of a run stands beside it.
expect_version() {  # WHAT VERSION
  (cd "$target" && sha256sum -c --quiet "$work/v$2.sums") > "$work/sums.out" 2>&1 ||
    fail "$1: the files are not version $2's: $(head -5 "$work/sums.out")"
  local files
  files=$(cd "$target" && find . -type f ! -name uninstall.exe ! -name uninstall.kel | wc -l)
  expect_eq "$1: how many files" "$files" "$(wc -l < "$work/v$2.sums")"
  [ -f "$target/uninstall.exe" ] && [ -f "$target/uninstall.kel" ] || fail "$1: no uninstaller or list"
  wine_reg query "$key" /v DisplayVersion 2> /dev/null | tr -d '\r' | grep -q "REG_SZ    $2.0$" ||
    fail "$1: the registration is not version $2's"
  expect_nothing_beside "$1"
}

expect_nothing_beside() {  # WHAT
  local beside
  beside=$(cd "$(dirname "$target")" && find . -maxdepth 1 -name 'app.kel-*')
  [ -z "$beside" ] || fail "$1: left beside the target: $beside"
}

expect_uninstalled() {  # WHAT
  [ ! -e "$target" ] || fail "$1: the target is still there: $(cd "$target" && find . | head)"
  ! wine_reg query "$key" > /dev/null 2>&1 || fail "$1: still registered"
  expect_nothing_beside "$1"
}

# The processes of this case, by the token on their command lines.
ours() {
  local dir args
  # Builtins only: the scan must be quick for the kill to come in time.
  for dir in /proc/[0-9]*; do
    mapfile -d '' args < "$dir/cmdline" 2> /dev/null || continue
    [[ "${args[*]}" == *"$token"* ]] && echo "${dir#/proc/}"
  done
  return 0
}

# Starts PROGRAM [ARGS...] with the log, waits until CONDITION holds (a
# command), and kills every process of it by its id. Fails when the point
# is never reached; returns 1 when the run ended by itself before the kill
# (more than ENDED results in the log), so that the caller sets up again
# and tries once more.
run_killed() {  # WHAT CONDITION ENDED PROGRAM [ARGS...]
  local what=$1 condition=$2 ended=$3
  shift 3
  rm -f "$log"
  "$wine_run" "$@" /quiet "$L" > /dev/null 2>&1 &
  local started=$! pid known=() i
  for i in $(seq 1 3000); do
    # Looked for now and then, so that the kill itself comes at once.
    [ $((i % 5)) -eq 1 ] && mapfile -t known < <(ours)
    if eval "$condition"; then
      for pid in "${known[@]}"; do kill -9 "$pid" 2> /dev/null || true; done
      for pid in $(ours); do kill -9 "$pid" 2> /dev/null || true; done
      wait "$started" 2> /dev/null || true
      for _ in $(seq 1 100); do [ -z "$(ours)" ] && break; sleep 0.05; done
      [ "$(grep -c '^result: ' "$log")" -le "$ended" ] || return 1
      return 0
    fi
    sleep 0.01
  done
  fail "$what: never reached: $(tail -5 "$log" 2> /dev/null)"
}

staging_half_full() { [ "$(find "$target.kel-staging" -type f 2> /dev/null | wc -l)" -ge 16 ]; }
committing() { grep -q '^file ' "$log" 2> /dev/null; }
removing() { grep -q '^removed: ' "$log" 2> /dev/null; }

run_again() {  # WHAT SETUP
  rm -f "$log"
  run_setup "$1" "$2" "$L"
  expect_eq "$1: exit code" "$status" 0
}

uninstall_quietly() {  # WHAT
  rm -f "$log"
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L" || fail "$1: the uninstaller failed: $(cat "$log")"
  for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && break; sleep 0.1; done
  expect_eq "$1: the results of the uninstaller and its copy" "$(grep '^result: ' "$log" | tr '\n' ' ')" \
    "result: 0 result: 0 "
}

make_versions

# An install killed while it stages, then while it commits.
for point in staging_half_full committing; do
  for try in 1 2 3 4 5; do
    run_killed "install killed at $point" "$point" 0 "$work/setup-v1.exe" && break
    [ "$try" -lt 5 ] || fail "install killed at $point: it always ended first"
    uninstall_quietly "uninstall of an install that ended before its kill"
  done
  [ -f "$target.kel-journal" ] || fail "install killed at $point: no journal beside the target"
  # A new target is the staging folder moved whole: once its files are
  # named in the log it has become the target, and its recovery moves it back.
  if [ "$point" = committing ] && { [ -e "$target.kel-staging" ] || [ ! -d "$target" ]; }; then
    fail "install killed while it commits: the staging folder did not become the target"
  fi
  committed=$(grep -c '^commit$' "$target.kel-journal" || true)
  run_again "install after a kill at $point" "$work/setup-v1.exe"
  if [ "$point" = committing ] && [ "$committed" -eq 0 ]; then
    grep -q "^moved back: " "$log" || fail "install after a kill while committing: nothing moved back: $(cat "$log")"
  fi
  expect_version "install after a kill at $point" 1
  uninstall_quietly "uninstall after a kill at $point"
  expect_uninstalled "uninstall after a kill at $point"
done

# An update killed while it commits: the first version's uninstaller
# finds it whole and removes it; then the update, killed again, and run again.
for try in 1 2 3 4 5; do
  run_setup first "$work/setup-v1.exe" "$L"
  expect_eq "first install: exit code" "$status" 0
  # Killed too late (its journal already gone, under load) counts as ended first.
  run_killed "update killed while committing" committing 0 "$work/setup-v2.exe" && [ -f "$target.kel-journal" ] && break
  [ "$try" -lt 5 ] || fail "update killed while committing: it always ended first"
  uninstall_quietly "uninstall of an update that ended before its kill"
done
[ -f "$target.kel-journal" ] || fail "update killed while committing: no journal beside the target"
uninstall_quietly "uninstall after a killed update"
grep -q '^recovered: ' "$log" || fail "uninstall after a killed update: nothing recovered: $(head -20 "$log")"
expect_uninstalled "uninstall after a killed update"
run_setup first-again "$work/setup-v1.exe" "$L"
expect_eq "first install again: exit code" "$status" 0
run_killed "update killed while it stages" staging_half_full 0 "$work/setup-v2.exe" ||
  fail "update killed while it stages: it ended first"
run_again "update after a kill" "$work/setup-v2.exe"
expect_version "update after a kill" 2

# An uninstall killed in its copy: the next setup completes it (an older
# version's too: what the registration says is read after the recovery),
# then installs.
for try in 1 2 3 4 5; do
  # The uninstaller's own result comes before its copy's.
  run_killed "uninstall killed" removing 1 "$target/uninstall.exe" /uninstall && [ -f "$target.kel-journal" ] && break
  [ "$try" -lt 5 ] || fail "uninstall killed: it always ended first"
  run_setup again "$work/setup-v2.exe" "$L"
done
[ -f "$target.kel-journal" ] || fail "uninstall killed: no journal beside the target"
run_again "install after a killed uninstall" "$work/setup-v1.exe"
grep -q '^recovered: ' "$log" || fail "install after a killed uninstall: nothing recovered: $(head -20 "$log")"
expect_version "install after a killed uninstall" 1
uninstall_quietly "last uninstall"
expect_uninstalled "last uninstall"
rm -rf "$(to_unix 'C:\kel-e2e\kill')"
echo "PASS [$label]"
