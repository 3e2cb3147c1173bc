#!/usr/bin/env bash
# A package that is the user's own product: a copyright line far past the
# loader's 64-character slot (so the version resource and the resource
# section are built anew and .reloc moves), a custom icon, and asInvoker.
# The Loader still reads its Arguments through GetFileVersionInfoW (no
# trailer and no user arguments: two empty fields), and the package
# installs.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
head -c 70000 /dev/urandom > "$payload/random.bin"
target_windows='C:\kel-e2e\identity'
target=$(to_unix "$target_windows")
rm -rf "$target"
copyright="Copyright (C) 2019-2026 Example Corporation and the contributors of the Example Tool project. All rights reserved."
setup=$work/setup.exe
log=$work/engine.log
build_package "$setup" "$engine" "$payload" --arguments "/target:$target_windows /log:$(to_windows "$log")" \
  --legal-copyright "$copyright" --product-name "Example Tool" --product-version 2.5.1 \
  --icon "$top/tests/data/icons/three-images.ico" --execution-level asInvoker
"$kelpack" verify "$setup" > "$work/verify.out" 2>&1 || fail "verify: $(cat "$work/verify.out")"
"$kelpack" inspect --json "$setup" > "$work/inspect.json"
grep -q '"executionLevel": "asInvoker"' "$work/inspect.json" || fail "inspect shows no asInvoker"
grep -qF "\"text\": \"$copyright\"" "$work/inspect.json" || fail "inspect shows no copyright"
run_setup identity "$setup"
expect_eq "exit code" "$status" 0
expect_no_debug_output identity
expect_eq "engine command line" "$(logged_command_line "$log")" \
  "/target:$target_windows /log:$(to_windows "$log")   /d:\"$(to_windows "$setup")\""
expect_engine_file_gone "$log"
diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ: $(cat "$work/diff.out")"
echo "PASS [$label]"
