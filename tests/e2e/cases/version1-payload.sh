#!/usr/bin/env bash
# A package of a manifest without hashes, as builds before them made:
# nothing to check, it installs and verifies as it did.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

build_package "$work/v2.exe" "$engine" "$KEL_E2E_DATA/payload"
setup=$work/setup.exe
"$KEL_E2E_REENCODE" --version1 "$work/v2.exe" "$setup" || fail "re-encoding"
"$kelpack" archive extract --section .kelarch --id 0xFFFFFFFFFFFF0001 -o "$work/manifest.txt" "$setup" > /dev/null
expect_eq "manifest header" "$(head -n 1 "$work/manifest.txt")" "KEL-MANIFEST 1"
target=$work/target
run_setup install "$setup" "/target:$(to_windows "$target")"
expect_eq "exit code" "$status" 0
diff -r "$KEL_E2E_DATA/payload" "$target" > "$work/diff.out" || fail "installed files differ: $(cat "$work/diff.out")"
"$kelpack" verify "$setup" > "$work/verify.out" 2>&1 || fail "verify: $(cat "$work/verify.out")"
hashes=$("$kelpack" files --json "$setup" | python3 -c '
import json, sys
print(sorted({str(f["sha256"]) for f in json.load(sys.stdin)["files"]}))')
expect_eq "files --json sha256" "$hashes" "['None']"
echo "PASS [$label]"
