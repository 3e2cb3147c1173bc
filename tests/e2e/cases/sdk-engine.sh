#!/usr/bin/env bash
# The example engine, built on the engine SDK alone, installs a payload
# with its times and attributes; stopped by its progress callback it
# returns 1223 and leaves no file, not even a temporary one.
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
echo "installed $(find "$target" -type f | wc -l) files; the cancelled run left none"
echo "PASS [$label]"
