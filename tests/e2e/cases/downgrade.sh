#!/usr/bin/env bash
# Versions over an installed product: an older one is refused before
# anything is written (1638, both versions in the log) and installs only
# with /force, or when its package allows downgrades (a flag signed into
# its "ui" part); the same version again puts back a file the user deleted
# or changed.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F45}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\downgrade\app'
target=$(to_unix "$target_windows")
log=$work/engine.log
L="/log:$(to_windows "$log")"

wine_reg delete "$key" /f > /dev/null 2>&1 || true
rm -rf "$(to_unix 'C:\kel-e2e\downgrade')"
mkdir -p "$work/v1" "$work/v2"
echo "a, version 1.9" > "$work/v1/a.txt"
echo "a, version 1.10" > "$work/v2/a.txt"
echo "b, version 1.10" > "$work/v2/b.txt"
for v in 1 2; do
  version=$([ "$v" = 1 ] && echo 1.9 || echo 1.10)
  build_product "$work/setup$v.exe" "$engine" "$work/v$v" --product-code "$code" --product-version "$version" \
    --arguments "/target:$target_windows"
done
# The same 1.9, built to allow a downgrade.
build_product "$work/setup1-allowed.exe" "$engine" "$work/v1" --product-code "$code" --product-version 1.9 \
  --arguments "/target:$target_windows" --allow-downgrade

run_setup newer "$work/setup2.exe" "$L"
expect_eq "1.10: exit code" "$status" 0

# 1.9 is older than 1.10, though it sorts after it as text.
run_setup older "$work/setup1.exe" "$L"
expect_eq "1.9 over 1.10: exit code" "$status" $((1638 & 255))  # the host sees the low byte
grep -qF "refused: version 1.9 is older than the installed version 1.10: nothing installed" "$log" ||
  fail "1.9 over 1.10: no refusal in the log: $(cat "$log")"
expect_eq "1.9 over 1.10: a.txt" "$(cat "$target/a.txt")" "a, version 1.10"
[ -e "$target/b.txt" ] || fail "1.9 over 1.10: b.txt is gone"
version=$(wine_reg query "$key" /v DisplayVersion | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
expect_eq "1.9 over 1.10: registered version" "$version" "1.10"
for beside in "$target.kel-staging" "$target.kel-previous" "$target.kel-removed"; do
  [ ! -e "$beside" ] || fail "1.9 over 1.10: $beside exists"
done

# The same version again is a repair: what the user deleted or changed is
# put back as the package has it.
rm "$target/b.txt"
echo "changed by the user" > "$target/a.txt"
run_setup repair "$work/setup2.exe" "$L"
expect_eq "repair: exit code" "$status" 0
grep -qF "repairing version 1.10" "$log" || fail "repair: not logged: $(cat "$log")"
cmp -s "$work/v2/a.txt" "$target/a.txt" || fail "repair: a.txt is not the package's"
cmp -s "$work/v2/b.txt" "$target/b.txt" || fail "repair: b.txt is not back"

# /force installs the older version, and takes away what it does not have.
run_setup forced "$work/setup1.exe" "$L" /force
expect_eq "1.9 with /force: exit code" "$status" 0
grep -qF "downgrading from version 1.10 to 1.9 (/force)" "$log" || fail "/force: not logged: $(cat "$log")"
expect_eq "1.9 with /force: a.txt" "$(cat "$target/a.txt")" "a, version 1.9"
[ ! -e "$target/b.txt" ] || fail "1.9 with /force: b.txt stayed"
version=$(wine_reg query "$key" /v DisplayVersion | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
expect_eq "1.9 with /force: registered version" "$version" "1.9"

# A package that allows downgrades goes over a newer version without /force.
run_setup newer-again "$work/setup2.exe" "$L"
expect_eq "1.10 again: exit code" "$status" 0
run_setup allowed "$work/setup1-allowed.exe" "$L"
expect_eq "1.9 allowing downgrades: exit code" "$status" 0
grep -qF "downgrading from version 1.10 to 1.9 (the package allows it)" "$log" ||
  fail "allowed: not logged: $(cat "$log")"
expect_eq "1.9 allowing downgrades: a.txt" "$(cat "$target/a.txt")" "a, version 1.9"
[ ! -e "$target/b.txt" ] || fail "1.9 allowing downgrades: b.txt stayed"
version=$(wine_reg query "$key" /v DisplayVersion | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
expect_eq "1.9 allowing downgrades: registered version" "$version" "1.9"

wine_reg delete "$key" /f > /dev/null
rm -rf "$(to_unix 'C:\kel-e2e\downgrade')"
echo "1.9 refused over 1.10 with 1638 and nothing changed; the same version repaired; /force installed 1.9, and so did a package allowing downgrades"
echo "PASS [$label]"
