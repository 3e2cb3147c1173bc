#!/usr/bin/env bash
# The Loader's DLL search under Wine: an engine that loads a DLL by its bare
# name does not get the one planted beside the setup (126), although that DLL
# loads by its full path. Without the Loader's restriction to the system
# folder the setup's own folder is searched first and the planted DLL loads.
# The environment as for e2e.sh.
set -euo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
win=$KEL_E2E_WINDOWS_BUILD
harness=$win/tests/e2e/harness/kel-debug-harness.exe
search_engine=$win/tests/e2e/search-engine/kel-e2e-search-engine.dll
planted=$win/tests/e2e/search-engine/kel-e2e-planted.dll
wine_run=${KEL_WINE_RUN:-$top/scripts/wine-run}
work=$KEL_E2E_WORK/dll-search

label=dll-search
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"

for f in "$KEL_E2E_KELPACK" "$win/loader/kel-loader.exe" "$harness" "$search_engine" "$planted"; do
  [ -f "$f" ] || fail "missing $f (build the Windows configuration first)"
done
rm -rf "$work"
mkdir -p "$work/payload" "$work/package"
echo "nothing to install" > "$work/payload/readme.txt"
setup=$work/package/setup.exe
"$KEL_E2E_KELPACK" build -o "$setup" --engine "$search_engine" --loader "$win/loader/kel-loader.exe" \
  "$work/payload" > "$work/kelpack.out" 2>&1 || fail "kelpack build: $(cat "$work/kelpack.out")"
cp "$planted" "$work/package/kel-e2e-planted.dll"

set +e
"$wine_run" "$harness" "$(to_windows "$work/run.debug")" "$(to_windows "$setup")"
status=$?
set -e
[ "$status" -ne 253 ] || fail "the harness failed"
[ ! -s "$work/run.debug" ] || fail "the Loader reported: $(cat "$work/run.debug")"
[ "$status" -ne 0 ] || fail "the engine loaded the DLL planted beside the setup by its bare name"
[ "$status" -ne 1 ] || fail "the planted DLL does not load even by its full path"
expect_eq "the bare-name load's error" "$status" 126
echo "a DLL planted beside the setup: not found by bare name (126)"
