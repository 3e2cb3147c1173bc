#!/usr/bin/env bash
# A product with a ProductCode, given or derived: registered at install, updated in place by
# a later version (one file dropped, two changed, one added), left as it
# was by an update that fails half-way, and removed by the registered
# QuietUninstallString, which leaves the file a user changed. Then a
# per-user package, and a target whose uninstall strings pass 1,024
# characters. The steps run in order, each on what the one before left.
# In a 64-bit prefix the same, in the registry's 32-bit view.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
target_windows='C:\kel-e2e\uninstall\app'
target=$(to_unix "$target_windows")
other_windows='C:\kel-e2e\uninstall\second-copy'
holder=$win/tests/e2e/holder/kel-e2e-holder.exe
log=$work/engine.log
L="/log:$(to_windows "$log")"

reg_query() { wine_reg query "$key" 2> /dev/null | tr -d '\r' | sed -n 's/^    //p'; }
# The trailer's fields of the package installed, as the product's data.
expect_fields() {  # WHAT CAMPAIGN
  local got
  got=$(wine_reg query "$key\\Trailer" 2> /dev/null | tr -d '\r' | sed -n 's/^    //p')
  expect_eq "$1: the trailer's fields" "$got" "campaign    REG_SZ    $2"
}

# Only what the package installed, uninstaller and list aside.
expect_files() {  # WHAT PAYLOAD
  diff -r -x uninstall.exe -x uninstall.kel "$2" "$target" > "$work/diff.out" ||
    fail "$1: the installed files differ: $(cat "$work/diff.out")"
  [ -f "$target/uninstall.exe" ] && [ -f "$target/uninstall.kel" ] || fail "$1: no uninstaller or list"
  for beside in "$target.kel-staging" "$target.kel-previous" "$target.kel-removed" "$(to_unix "$other_windows")"; do
    [ ! -e "$beside" ] || fail "$1: $beside exists"
  done
}

# The registration as a user's tools see it, every value.
expect_registration() {  # WHAT VERSION PAYLOAD
  local kib
  kib=$(( ($(find "$3" -type f -printf '%s+') $(stat -c %s "$target/uninstall.exe") + 1023) / 1024 ))
  reg_query | grep -v '^InstallDate ' > "$work/registry.out"
  printf '%s\n' \
    "DisplayIcon    REG_SZ    $target_windows\\uninstall.exe,0" \
    "DisplayName    REG_SZ    Kel Uninstall Test" \
    "DisplayVersion    REG_SZ    $2" \
    "EstimatedSize    REG_DWORD    $(printf '0x%x' "$kib")" \
    "InstallLocation    REG_SZ    $target_windows" \
    "NoModify    REG_DWORD    0x1" \
    "NoRepair    REG_DWORD    0x1" \
    "Publisher    REG_SZ    Kel Test Co" \
    "QuietUninstallString    REG_SZ    \"$target_windows\\uninstall.exe\" /uninstall /quiet" \
    "UninstallString    REG_SZ    \"$target_windows\\uninstall.exe\" /uninstall" > "$work/registry.expected"
  diff "$work/registry.expected" "$work/registry.out" > "$work/diff.out" ||
    fail "$1: the registration differs: $(cat "$work/diff.out")"
  reg_query | grep -Eq '^InstallDate    REG_SZ    [0-9]{8}$' || fail "$1: no InstallDate"
}

# The uninstaller hands over to a copy of itself that goes on after it has
# ended; the copy's result closes the log.
wait_for_copy() {
  for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && return; sleep 0.1; done
  fail "the uninstaller's copy never ended: $(cat "$log")"
}

# Two versions of the product: the second drops sub/gone.txt, changes a.txt
# and z-last.txt, adds sub/new.txt, and would install elsewhere were it not
# registered already.
make_versions() {
  wine_reg delete "$key" /f > /dev/null 2>&1 || true  # an earlier run's, killed
  rm -rf "$(to_unix 'C:\kel-e2e\uninstall')"
  mkdir -p "$work/v1/sub" "$work/v2/sub"
  echo "a, first version" > "$work/v1/a.txt"
  echo "b, in both" > "$work/v1/sub/b.txt"
  echo "dropped by the second version" > "$work/v1/sub/gone.txt"
  echo "changed by the user before uninstalling" > "$work/v1/keep.txt"
  echo "z, first version" > "$work/v1/z-last.txt"
  head -c 70000 /dev/urandom > "$work/v1/random.bin"
  cp -p "$work/v1/sub/b.txt" "$work/v1/keep.txt" "$work/v1/random.bin" "$work/v2/" 2> /dev/null
  mv "$work/v2/b.txt" "$work/v2/sub/b.txt"
  echo "a, second version, longer" > "$work/v2/a.txt"
  echo "z, second version" > "$work/v2/z-last.txt"
  echo "new in the second version" > "$work/v2/sub/new.txt"
  local identity=(--product-code "$code" --product-name "Kel Uninstall Test" --company-name "Kel Test Co")
  build_package "$work/setup1.exe" "$engine" "$work/v1" "${identity[@]}" --product-version 1.2 \
    --arguments "/target:$target_windows"
  build_package "$work/setup2.exe" "$engine" "$work/v2" "${identity[@]}" --product-version 2.0.1 \
    --arguments "/target:$other_windows"
  "$kelpack" tag "$work/setup1.exe" --trailer "campaign=first" > /dev/null
  "$kelpack" tag "$work/setup2.exe" --trailer "campaign=second" > /dev/null
}

install_first_version() {
  run_setup first "$work/setup1.exe" "$L"
  expect_eq "first install: exit code" "$status" 0
  expect_files "first install" "$work/v1"
  expect_registration "first install" 1.2 "$work/v1"
  grep -qxF "registered $code: for the machine $target_windows\\uninstall.exe" "$log" ||
    fail "first install: the log does not name the registration: $(cat "$log")"
  expect_fields "first install" first
  # An x86 package on 64-bit Windows registers in the 32-bit view
  # (WOW6432Node): the 64-bit view's list of programs does not hold it.
  if [ "$wine_arch" = win64 ]; then
    ! "$wine_run" reg query "$key" /reg:64 > /dev/null 2>&1 ||
      fail "first install: registered in the 64-bit view, not under WOW6432Node"
  fi
  cp -p "$target/uninstall.exe" "$target/uninstall.kel" "$work/"
  reg_query > "$work/registry.first"
}

# The second version fails while a program holds a file open: the last
# payload file, or the earlier list. Both are found in use before the
# commit moves anything (32), so the first version stays whole.
fail_updates_half_way() {
  for held in z-last.txt uninstall.kel; do
    rm -f "$work/held" "$work/release"
    "$wine_run" "$holder" "$target_windows\\$held" "$(to_windows "$work/held")" \
      "$(to_windows "$work/release")" &
    holder_pid=$!
    for _ in $(seq 1 600); do [ -e "$work/held" ] && break; sleep 0.1; done
    [ -e "$work/held" ] || fail "the holder never held $held"
    run_setup "failed-update-$held" "$work/setup2.exe" "$L"
    touch "$work/release"
    wait "$holder_pid" || fail "the holder of $held failed"
    expect_eq "update failing at $held: exit code" "$status" 32
    grep -qxF "in use: $target_windows\\$held" "$log" &&
      grep -qxF "refused: $target_windows\\$held is in use by another program: nothing changed (close it and run again)" "$log" &&
      ! grep -qF "moving aside the earlier" "$log" ||
      fail "update failing at $held: the log does not name it: $(cat "$log")"
    expect_files "update failing at $held" "$work/v1"
    cmp -s "$target/uninstall.exe" "$work/uninstall.exe" && cmp -s "$target/uninstall.kel" "$work/uninstall.kel" ||
      fail "update failing at $held: the uninstaller or the list changed"
    reg_query > "$work/registry.now"
    cmp -s "$work/registry.first" "$work/registry.now" ||
      fail "update failing at $held: the registration changed: $(diff "$work/registry.first" "$work/registry.now")"
    expect_fields "update failing at $held" first
  done
}

update_in_place() {
  run_setup update "$work/setup2.exe" "$L"
  expect_eq "update: exit code" "$status" 0
  grep -qxF "updating $code at $target_windows (registered)" "$log" || fail "update: not in place: $(cat "$log")"
  grep -qxF "removed: $target_windows\\sub\\gone.txt (not in this version)" "$log" ||
    fail "update: the dropped file is not named: $(cat "$log")"
  expect_files "update" "$work/v2"
  expect_registration "update" 2.0.1 "$work/v2"
  expect_fields "update" second
  grep -q $'^file\t[0-9]*\t0x[0-9a-f]*\tsub/new.txt$' "$target/uninstall.kel" &&
    ! grep -q 'gone.txt' "$target/uninstall.kel" || fail "update: the list is not the new one: $(cat "$target/uninstall.kel")"
}

# The registry is outside the package: a relative InstallLocation is
# refused before anything is removed (by the uninstaller itself, before it
# starts a copy); one with a separator at its end names the folder.
refuse_relative_install_location() {
  wine_reg add "$key" /v InstallLocation /t REG_SZ /d 'relative\app' /f > /dev/null
  set +e
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L"
  status=$?
  set -e
  expect_eq "uninstall from a relative InstallLocation: exit code" "$status" 13
  grep -qxF "refused: the registered InstallLocation of $code is [relative\app]" "$log" ||
    fail "uninstall from a relative InstallLocation: not refused: $(cat "$log")"
  expect_files "uninstall from a relative InstallLocation" "$work/v2"
  wine_reg add "$key" /v InstallLocation /t REG_SZ /d "$target_windows\\" /f > /dev/null
}

# While a program holds a file of the product, the uninstaller's copy stops
# with 32 before it removes anything: every file and the registration stay.
refuse_uninstall_while_in_use() {
  rm -f "$work/held" "$work/release"
  "$wine_run" "$holder" "$target_windows\\sub\\new.txt" "$(to_windows "$work/held")" "$(to_windows "$work/release")" &
  holder_pid=$!
  for _ in $(seq 1 600); do [ -e "$work/held" ] && break; sleep 0.1; done
  [ -e "$work/held" ] || fail "the holder never held sub\\new.txt"
  reg_query > "$work/registry.before-held"
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L" || fail "the uninstaller failed: $(cat "$log")"
  wait_for_copy
  touch "$work/release"
  wait "$holder_pid" || fail "the holder of sub\\new.txt failed"
  expect_eq "uninstall while in use: the results of the uninstaller and its copy" \
    "$(grep '^result: ' "$log" | tr '\n' ' ')" "result: 0 result: 32 "
  grep -qxF "refused: $target_windows\\sub\\new.txt is in use by another program: nothing changed (close it and run again)" \
    "$log" || fail "uninstall while in use: the log does not name it: $(cat "$log")"
  expect_files "uninstall while in use" "$work/v2"
  reg_query > "$work/registry.after-held"
  cmp -s "$work/registry.before-held" "$work/registry.after-held" || fail "uninstall while in use: the registration changed"
}

# Uninstall as the system's list of programs does: its quiet string.
uninstall_by_quiet_string() {
  echo "changed by the user" >> "$target/keep.txt"
  quiet=$(reg_query | sed -n 's/^QuietUninstallString    REG_SZ    //p')
  [[ "$quiet" =~ ^\"([^\"]+)\"\ (.*)$ ]] || fail "QuietUninstallString [$quiet] is not a quoted path and arguments"
  uninstaller=${BASH_REMATCH[1]}
  read -r -a arguments <<< "${BASH_REMATCH[2]}"
  "$wine_run" "$(to_unix "$uninstaller")" "${arguments[@]}" "$L" || fail "the uninstaller failed: $(cat "$log")"
  wait_for_copy
  expect_eq "uninstall: the results of the uninstaller and its copy" "$(grep '^result: ' "$log" | tr '\n' ' ')" \
    "result: 0 result: 0 "
  grep -qxF "uninstalling $code from $target_windows" "$log" ||
    fail "uninstall: the separator at the end of InstallLocation is not trimmed: $(cat "$log")"
  grep -qxF "left: $target_windows\\keep.txt (changed since it was installed)" "$log" ||
    fail "uninstall: the changed file is not named: $(cat "$log")"
  expect_eq "uninstall: what is left in the target" "$(cd "$target" && find . | sort | tr '\n' ' ')" ". ./keep.txt "
  [ -z "$(reg_query)" ] || fail "uninstall: the registration is still there: $(reg_query)"
  copy=$(sed -n 's/^uninstalling from a copy: //p' "$log")
  [[ "$copy" =~ ^C:\\users\\[^\\]+\\Temp\\kel-uninstall-[0-9a-f]{8}\\uninstall\.exe$ ]] ||
    fail "uninstall: the copy [$copy] is not in the temporary folder"
  grep -qF "deleted at the next start of the system: $copy" "$log" || fail "uninstall: the copy is not scheduled"
}

# A per-user package (asInvoker) registers for the user who ran it.
install_and_uninstall_per_user() {
  local user_code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F41}'
  local user_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$user_code"
  wine_reg delete "$user_key" /f > /dev/null 2>&1 || true
  local user_windows='C:\kel-e2e\uninstall\per-user'
  build_package "$work/setup-user.exe" "$engine" "$work/v1" --product-code "$user_code" \
    --execution-level asInvoker --arguments "/target:$user_windows"
  run_setup per-user "$work/setup-user.exe" "$L"
  expect_eq "per-user install: exit code" "$status" 0
  [ -z "$(reg_query)" ] || fail "per-user install: registered for the machine"
  expect_eq "per-user install: InstallLocation under HKCU" \
    "$(wine_reg query "$user_key" /v InstallLocation | tr -d '\r' | sed -n 's/^    InstallLocation    REG_SZ    //p')" \
    "$user_windows"
  "$wine_run" "$(to_unix "$user_windows")/uninstall.exe" /uninstall /quiet "$L" || fail "per-user uninstall failed"
  wait_for_copy
  [ ! -e "$(to_unix "$user_windows")" ] || fail "per-user uninstall: the target is still there"
  ! wine_reg query "$user_key" > /dev/null 2>&1 || fail "per-user uninstall: still registered"
}

# A package built without --product-code is a product all the same: its
# code is derived from CompanyName and ProductName (Python's uuid5 of
# "KEL TEST CO\0KEL DERIVED TEST" in our namespace, see the user guide), the
# build prints it, the registration carries every text the package knows,
# a second build of the same names updates the first (and drops the texts
# it no longer has), and the registered uninstaller removes it. With
# --no-register the same package installs its files only.
register_derived_product_code() {
  local derived='{39C30B8A-B04B-539D-9814-F4A5BF10C0AF}'
  local derived_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$derived"
  local derived_windows='C:\kel-e2e\uninstall\derived'
  local derived_target
  derived_target=$(to_unix "$derived_windows")
  "$wine_run" reg delete "$derived_key" /f > /dev/null 2>&1 || true
  local names=(--company-name "Kel Test Co" --product-name "Kel Derived Test" --arguments "/target:$derived_windows")
  build_product "$work/setup-derived.exe" "$engine" "$work/v1" "${names[@]}" --product-version 1.0 \
    --web-site "https://example.com/kel" --email "help@example.com" --comments "Made by the tests"
  grep -qF "ProductCode $derived (derived from CompanyName and ProductName)" "$work/kelpack.out" ||
    fail "derived code: the build does not print it: $(cat "$work/kelpack.out")"
  build_product "$work/setup-derived2.exe" "$engine" "$work/v2" "${names[@]}" --product-version 1.1 \
    --web-site "https://example.com/kel"
  derived_values() {
    wine_reg query "$derived_key" 2> /dev/null | tr -d '\r' | sed -n 's/^    //p' |
      grep -E '^(URLInfoAbout|HelpLink|Contact|Comments|NoModify|NoRepair|DisplayVersion) ' | sort
  }
  run_setup derived "$work/setup-derived.exe" "$L"
  expect_eq "derived code: exit code" "$status" 0
  grep -qxF "registered $derived: for the machine $derived_windows\\uninstall.exe" "$log" ||
    fail "derived code: not registered: $(cat "$log")"
  expect_eq "derived code: the registration's texts" "$(derived_values | tr '\n' '|')" \
    "Comments    REG_SZ    Made by the tests|Contact    REG_SZ    help@example.com|DisplayVersion    REG_SZ    1.0|HelpLink    REG_SZ    https://example.com/kel|NoModify    REG_DWORD    0x1|NoRepair    REG_DWORD    0x1|URLInfoAbout    REG_SZ    https://example.com/kel|"
  run_setup derived-update "$work/setup-derived2.exe" "$L"
  expect_eq "derived code, second version: exit code" "$status" 0
  grep -qxF "updating $derived at $derived_windows (registered)" "$log" ||
    fail "derived code, second version: not an update: $(cat "$log")"
  expect_eq "derived code, second version: the registration's texts" "$(derived_values | tr '\n' '|')" \
    "DisplayVersion    REG_SZ    1.1|HelpLink    REG_SZ    https://example.com/kel|NoModify    REG_DWORD    0x1|NoRepair    REG_DWORD    0x1|URLInfoAbout    REG_SZ    https://example.com/kel|"
  "$wine_run" "$derived_target/uninstall.exe" /uninstall /quiet "$L" || fail "derived code: uninstall failed: $(cat "$log")"
  wait_for_copy
  [ ! -e "$derived_target" ] || fail "derived code: the target is still there after uninstalling"
  ! wine_reg query "$derived_key" > /dev/null 2>&1 || fail "derived code: still registered after uninstalling"

  build_product "$work/setup-files-only.exe" "$engine" "$work/v1" "${names[@]}" --no-register
  grep -qF "ProductCode none (--no-register: files only, not registered)" "$work/kelpack.out" ||
    fail "files only: the build does not say so: $(cat "$work/kelpack.out")"
  run_setup files-only "$work/setup-files-only.exe" "$L"
  expect_eq "files only: exit code" "$status" 0
  grep -qxF "not registered: the package has no ProductCode" "$log" || fail "files only: $(cat "$log")"
  [ ! -e "$derived_target/uninstall.exe" ] || fail "files only: an uninstaller was written"
  ! wine_reg query "$derived_key" > /dev/null 2>&1 || fail "files only: registered"
  rm -rf "$derived_target"
}

# A target so long that the uninstall strings pass 1,024 characters: each
# is whole, its closing quotation mark and its arguments included.
register_long_target() {
  long_code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F42}'
  long_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$long_code"
  wine_reg delete "$long_key" /f > /dev/null 2>&1 || true
  # 989 characters, the longest whose work folders' paths (aside folder,
  # uninstall.exe) the engine's 1,024 characters hold.
  local part
  part=$(printf 'p%.0s' $(seq 1 245))
  long_windows="C:\\kel-e2e\\uninstall\\$part\\$part\\$part\\${part:0:230}"
  expect_eq "long target: its length" "${#long_windows}" 989
  build_package "$work/setup-long.exe" "$engine" "$work/v1" --product-code "$long_code" \
    --arguments "/target:$long_windows"
  run_setup long "$work/setup-long.exe" "$L"
  expect_eq "long target: exit code" "$status" 0
  long_value() { wine_reg query "$long_key" /v "$1" | tr -d '\r' | sed -n "s/^    $1    REG_SZ    //p"; }
  expect_eq "long target: UninstallString" "$(long_value UninstallString)" "\"$long_windows\\uninstall.exe\" /uninstall"
  expect_eq "long target: QuietUninstallString" "$(long_value QuietUninstallString)" \
    "\"$long_windows\\uninstall.exe\" /uninstall /quiet"
  expect_eq "long target: DisplayIcon" "$(long_value DisplayIcon)" "$long_windows\\uninstall.exe,0"
  # (The Loader refuses a setup path longer than 260 characters, so that
  # uninstaller cannot run: the registration and the folder go by hand.)
  wine_reg delete "$long_key" /f > /dev/null
  rm -rf "$(to_unix 'C:\kel-e2e\uninstall')/$part"
}

make_versions
install_first_version
fail_updates_half_way
update_in_place
refuse_relative_install_location
refuse_uninstall_while_in_use
uninstall_by_quiet_string
install_and_uninstall_per_user
register_derived_product_code
register_long_target
echo "installed, updated in place, kept after a failed update, uninstalled; per-user under HKCU; a derived ProductCode; files only; long target"
echo "PASS [$label]"
