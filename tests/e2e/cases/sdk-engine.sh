#!/usr/bin/env bash
# The example engine, built on the engine SDK alone, installs a payload
# with its times and attributes; stopped by its progress callback it
# returns 1223 and leaves no file, not even a temporary one; its record of
# the manifest versions it reads is what kelpack build checks.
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

target=$work/target
run_setup install "$setup" "/target:$(to_windows "$target")"
expect_eq "install: exit code" "$status" 0
expect_no_debug_output install
expect_installed "$payload" "$target" %Y

cancelled=$work/cancelled
run_setup cancel "$setup" "/target:$(to_windows "$cancelled")" /exitcode:1
expect_eq "cancel: exit code" "$status" $((1223 & 255))  # the host sees the low byte
[ -z "$(find "$cancelled" -type f)" ] || fail "a cancelled install left files: $(find "$cancelled" -type f)"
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
