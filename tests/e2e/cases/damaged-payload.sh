#!/usr/bin/env bash
# After the build, one file's entry is encoded anew with one bit changed:
# the archive stays well-formed (its checks, lengths and section follow the
# new bytes), only the bytes differ from the manifest's SHA-256. The engine
# refuses to install it, and kelpack's verify and extracts, Linux's and
# Windows', name the file and its entry.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

setup=$work/setup.exe

damage_one_file() {
  build_package "$work/good.exe" "$engine" "$KEL_E2E_DATA/payload"
  # The same re-encoding without a change gives a package verify finds whole,
  # so a finding below is the changed bytes and nothing else.
  "$KEL_E2E_REENCODE" "$work/good.exe" "$work/same.exe" || fail "re-encoding without a change"
  "$kelpack" verify "$work/same.exe" > "$work/same.verify" 2>&1 ||
    fail "the unchanged re-encoding does not verify: $(cat "$work/same.verify")"
  "$KEL_E2E_REENCODE" --damage docs/guide.txt "$work/good.exe" "$setup" || fail "re-encoding"
  id=$("$kelpack" files --json "$setup" | python3 -c '
import json, sys
print([f["id"] for f in json.load(sys.stdin)["files"] if f["path"] == "docs/guide.txt"][0])')
}

expect_install_refused() {
  local target=$work/target log=$work/engine.log
  run_setup damaged "$setup" "/target:$(to_windows "$target")" "/log:$(to_windows "$log")"
  expect_eq "exit code" "$status" 23
  expect_no_debug_output damaged
  [ ! -e "$target" ] && [ ! -e "$target.kel-staging" ] ||
    fail "a refused installation left files: $(find "$work" -path "$target*")"
  grep -qF "failed: the bytes differ from the manifest's SHA-256 (a damaged package) for $(to_windows "$target").kel-staging\\docs\\guide.txt: error 23 ERROR_CRC" "$log" ||
    fail "the log does not name the damaged file: $(cat "$log")"
  grep -q '^nothing installed' "$log" || fail "the log does not say nothing was installed: $(cat "$log")"
}

# verify and extract, of the Linux kelpack and of kelpack.exe under Wine.
expect_tools_find_it() {
  for tool in linux windows; do
    out=$work/out-$tool
    set +e
    if [ "$tool" = linux ]; then
      "$kelpack" verify "$setup" > "$work/verify-$tool" 2>&1; verified=$?
      "$kelpack" extract "$setup" -o "$out" > "$work/extract-$tool" 2>&1; extracted=$?
      "$kelpack" archive extract --section .kelarch --id "$id" -o "$work/entry-$tool" "$setup" \
        > "$work/entry-$tool.out" 2>&1; entry=$?
    else
      "$wine_run" "$win/tools/kelpack/kelpack.exe" verify "$(to_windows "$setup")" > "$work/verify-$tool" 2>&1
      verified=$?
      "$wine_run" "$win/tools/kelpack/kelpack.exe" extract "$(to_windows "$setup")" -o "$(to_windows "$out")" \
        > "$work/extract-$tool" 2>&1
      extracted=$?
      "$wine_run" "$win/tools/kelpack/kelpack.exe" archive extract --section .kelarch --id "$id" \
        -o "$(to_windows "$work/entry-$tool")" "$(to_windows "$setup")" > "$work/entry-$tool.out" 2>&1
      entry=$?
    fi
    set -e
    expect_eq "$tool verify: exit status" "$verified" 1
    grep -q "docs/guide.txt (entry $id): its bytes' SHA-256 is [0-9a-f]\{64\}, the manifest says [0-9a-f]\{64\}" \
      "$work/verify-$tool" || fail "$tool verify does not name the file and its entry: $(cat "$work/verify-$tool")"
    expect_eq "$tool verify: findings" "$(grep -c 'SHA-256' "$work/verify-$tool")" 1
    expect_eq "$tool extract: exit status" "$extracted" 1
    grep -q "guide\.txt: entry $id: its bytes differ from the manifest's SHA-256" "$work/extract-$tool" ||
      fail "$tool extract does not name the file and its entry: $(cat "$work/extract-$tool")"
    [ -z "$(find "$out" -name 'guide.txt*')" ] || fail "$tool extract left $(find "$out" -name 'guide.txt*')"
    # The entry alone, by id, from the package's payload archive: its manifest names the hash.
    expect_eq "$tool archive extract: exit status" "$entry" 1
    grep -q "entry-$tool: entry $id of .*: its bytes differ from the manifest's SHA-256" "$work/entry-$tool.out" ||
      fail "$tool archive extract does not name the entry: $(cat "$work/entry-$tool.out")"
    [ -z "$(find "$work" -maxdepth 1 -name "entry-$tool*" ! -name '*.out')" ] ||
      fail "$tool archive extract left $(find "$work" -maxdepth 1 -name "entry-$tool*")"
  done
  # Another entry of the same archive is whole and extracts.
  "$kelpack" archive extract --section .kelarch --id 0x0000000000000001 -o "$work/first-entry" "$setup" \
    > /dev/null || fail "archive extract of an undamaged entry"
}

damage_one_file
expect_install_refused
expect_tools_find_it
echo "PASS [$label]"
