#!/usr/bin/env bash
# The example engine, built on the engine SDK alone, installs a payload
# with its times and attributes through the SDK's installation (the default
# engine's staging, commit and undo): stopped by its progress callback it
# returns 1223, and a package with a damaged late file 23, and either leaves
# an earlier installation as it was and nothing beside it; its record of
# the manifest versions it reads is what kelpack build checks. An engine
# that writes on its own verifies the whole payload first: a damaged one is
# refused before it writes anything.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

sdk_engine=$win/examples/sdk-engine/sdk-example-engine.dll
expect_built "$sdk_engine"
payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
head -c 200000 /dev/urandom > "$payload/docs/random.bin"  # several decoding chunks
"$KEL_E2E_ATTRIBUTES" "$payload/readme.txt" 0x1  # read-only
setup=$work/setup.exe
build_package "$setup" "$sdk_engine" "$payload"

# Nothing of the installation's own beside the target: no staging or aside
# folder, no journal.
expect_nothing_beside() {  # TARGET
  local left
  left=$(find "$(dirname "$1")" -maxdepth 1 -name "$(basename "$1").kel-*")
  [ -z "$left" ] || fail "left beside $1: $left"
}

target=$work/target
run_setup install "$setup" "/target:$(to_windows "$target")" "/log:$(to_windows "$work/install.log")"
expect_eq "install: exit code" "$status" 0
expect_no_debug_output install
expect_installed "$payload" "$target" %Y
expect_nothing_beside "$target"
[ ! -e "$target/uninstall.exe" ] || fail "an engine of its own got the default engine's uninstaller"
grep -q "^installed 6 files and [0-9]* folders into " "$work/install.log" ||
  fail "the installation's log does not say what it installed: $(cat "$work/install.log")"

# An earlier installation that a cancel and a damaged package must leave as
# it is: a file the package replaces, and one it does not name.
earlier=$work/earlier
mkdir -p "$earlier"
echo earlier > "$earlier/readme.txt"
echo keep > "$earlier/keep.txt"
expect_earlier() {  # NAME TARGET
  [ "$(cat "$2/readme.txt")" = earlier ] && [ "$(cat "$2/keep.txt")" = keep ] &&
    [ "$(find "$2" | wc -l)" -eq 3 ] || fail "$1 changed the earlier installation: $(find "$2")"
  expect_nothing_beside "$2"
}

cancelled=$work/cancelled
cp -r "$earlier" "$cancelled"
bytes=$(find "$payload" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
# The budget runs out at the last chunk: every file but the last staged.
run_setup cancel "$setup" "/target:$(to_windows "$cancelled")" "/exitcode:$((bytes - 1))"
expect_eq "cancel: exit code" "$status" $((1223 & 255))  # the host sees the low byte
expect_earlier cancel "$cancelled"

fresh=$work/fresh-cancelled
run_setup cancel-fresh "$setup" "/target:$(to_windows "$fresh")" /exitcode:1
expect_eq "cancel of a first installation: exit code" "$status" $((1223 & 255))
[ ! -e "$fresh" ] || fail "a cancelled first installation left its target: $(find "$fresh")"
expect_nothing_beside "$fresh"

# The payload's last file with bytes, re-encoded with one bit changed.
damaged=$work/damaged.exe
"$KEL_E2E_REENCODE" --damage readme.txt "$setup" "$damaged" || fail "re-encoding"
broken=$work/broken
cp -r "$earlier" "$broken"
run_setup damaged "$damaged" "/target:$(to_windows "$broken")" "/log:$(to_windows "$work/damaged.log")"
expect_eq "damaged: exit code" "$status" 23
expect_earlier damaged "$broken"
grep -qF "(a damaged package) for $(to_windows "$broken").kel-staging\\readme.txt: error 23" "$work/damaged.log" ||
  fail "the log does not name the damaged file: $(cat "$work/damaged.log")"
grep -q '^nothing installed' "$work/damaged.log" || fail "the log does not say nothing was installed"

verify_engine=$win/tests/e2e/sdk-verify-engine/kel-e2e-sdk-verify-engine.dll
expect_built "$verify_engine"
build_package "$work/verify.exe" "$verify_engine" "$payload"
"$KEL_E2E_REENCODE" --damage readme.txt "$work/verify.exe" "$work/verify-damaged.exe" || fail "re-encoding"
run_setup verify-damaged "$work/verify-damaged.exe" "/target:$(to_windows "$work/verified-damaged")"
expect_eq "verify, damaged: exit code" "$status" 23
[ ! -e "$work/verified-damaged" ] || fail "a payload that failed its check was written: $(find "$work/verified-damaged")"
run_setup verify "$work/verify.exe" "/target:$(to_windows "$work/verified")"
expect_eq "verify, whole: exit code" "$status" 0
expect_installed "$payload" "$work/verified" %Y
# The SDK records the manifest versions it reads; an engine whose record
# leaves out the version kelpack writes is refused, naming both.
"$kelpack" inspect "$setup" > "$work/inspect.out" 2>&1 || fail "inspect: $(cat "$work/inspect.out")"
grep -q "reads manifest versions 1 to 3" "$work/inspect.out" ||
  fail "inspect does not show the engine's manifest versions: $(cat "$work/inspect.out")"
old_engine=$work/manifest1-engine.dll
python3 "$(dirname "$0")/../manifest_record.py" "$sdk_engine" "$old_engine" 1 1 || fail "cannot rewrite the record"
if "$kelpack" build -o "$work/refused.exe" --engine "$old_engine" --loader "$loader" "$payload" \
    > "$work/refused.out" 2>&1; then
  fail "an engine that reads manifest version 1 alone was built into a package"
fi
grep -q "understands manifest version 1 (its KelEngineManifestVersions), but the package's manifest is version 2" \
  "$work/refused.out" || fail "the refusal does not name both versions: $(cat "$work/refused.out")"
[ ! -e "$work/refused.exe" ] || fail "a refused build left its output"

echo "installed $(find "$target" -type f | wc -l) files; the cancelled run left none"
echo "PASS [$label]"
