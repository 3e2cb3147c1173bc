#!/usr/bin/env bash
# A signed package re-tagged on the way with the engine's options
# (`kelpack tag setup.exe --trailer '/quiet /log:C:\victim.ini
# /target:C:\attacker-chosen'`) still passes osslsigncode's and kelpack's
# verify, as the trailer lies outside the signature. Double-clicked, it takes
# none of them: an interactive install into the default folder, with the log
# its signed "Arguments" name, and C:\victim.ini untouched. Re-tagged with a
# key=value field, an update records it under the product's key as data.
# In a 64-bit prefix the default folder of this x86 package is under
# "Program Files (x86)" and its key under WOW6432Node, as on 64-bit Windows.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

command -v openssl > /dev/null && command -v osslsigncode > /dev/null ||
  fail "openssl and osslsigncode are needed (scripts/bootstrap installs them)"

code='{3D1F7C2E-9B44-4E0A-8C61-52A7E0B9D4F1}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
name="Kel Retagged Test"
default_windows="$program_files\\$name"
default=$(to_unix "$default_windows")
victim=$(to_unix 'C:\victim.ini')
attacker=$(to_unix 'C:\attacker-chosen')
log=$work/engine.log
rm -rf "$default" "$attacker"
wine_reg delete "$key" /f > /dev/null 2>&1 || true
printf '[settings]\nkeep=1\n' > "$victim"
cp "$victim" "$work/victim.expected"

payload=$work/payload
cp -r "$KEL_E2E_DATA/payload" "$payload"
# Incompressible bytes: a trailer needs a package of 64 KiB or more.
head -c 70000 /dev/urandom > "$payload/random.bin"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Kel e2e signing" > "$work/openssl.out" 2>&1 || fail "openssl: $(cat "$work/openssl.out")"
setup=$work/setup.exe
build_package "$setup" "$engine" "$payload" --arguments "/log:$(to_windows "$log")" \
  --product-code "$code" --product-name "$name" --company-name "Kel Test Co" --product-version 1.0 \
  --sign-with "osslsigncode sign -certs $work/cert.pem -key $work/key.pem -n Kel -in {} -out {out}"

"$kelpack" tag "$setup" --trailer '/quiet /log:C:\victim.ini /target:C:\attacker-chosen' > /dev/null
osslsigncode verify -CAfile "$work/cert.pem" "$setup" > "$work/osslsigncode.out" 2>&1 ||
  fail "osslsigncode verify: $(cat "$work/osslsigncode.out")"
"$kelpack" verify "$setup" > "$work/verify.out" 2>&1 || fail "kelpack verify: $(cat "$work/verify.out")"

run_setup double-click "$setup"
expect_eq "exit code" "$status" 0
expect_no_debug_output double-click
d="/d:\"$(to_windows "$setup")\""
expect_eq "engine command line" "$(logged_command_line "$log")" \
  "/log:$(to_windows "$log") /quiet /log:C:\\victim.ini /target:C:\\attacker-chosen  $d"
grep -qxF "target: $default_windows (the default for a per-machine package)" "$log" ||
  fail "not the default folder: $(cat "$log")"
window=$(sed -n 's/^window: //p' "$log")
[ -n "$window" ] && [ "$window" != "none (/quiet)" ] || fail "not an interactive run: window [$window]"
cmp -s "$victim" "$work/victim.expected" || fail "C:\\victim.ini changed: $(od -c "$victim" | head -5)"
[ ! -e "$attacker" ] || fail "C:\\attacker-chosen was made"
diff -r -x uninstall.exe -x uninstall.kel "$payload" "$default" > "$work/diff.out" ||
  fail "the default folder does not hold the payload: $(cat "$work/diff.out")"
expect_engine_file_gone "$log"

# Data: the fields of the download, recorded for the installed application.
# A value too long to record is passed over.
"$kelpack" tag "$setup" \
  --trailer "campaign=spring /target:C:\\attacker-chosen long=$(printf 'x%.0s' $(seq 1 1025)) source=mirror-2" > /dev/null
run_setup update "$setup"
expect_eq "update: exit code" "$status" 0
[ ! -e "$attacker" ] || fail "update: C:\\attacker-chosen was made"
wine_reg query "$key\\Trailer" 2> /dev/null | tr -d '\r' | sed -n 's/^    //p' > "$work/fields.out"
printf '%s\n' "campaign    REG_SZ    spring" "source    REG_SZ    mirror-2" > "$work/fields.expected"
diff "$work/fields.expected" "$work/fields.out" > "$work/diff.out" ||
  fail "the trailer's fields in the registry differ: $(cat "$work/diff.out")"

# The product's uninstaller goes with its key, fields included.
"$wine_run" "$default_windows\\uninstall.exe" /uninstall /quiet > /dev/null 2>&1 || true
for _ in $(seq 1 300); do
  wine_reg query "$key" > /dev/null 2>&1 || break
  sleep 0.1
done
! wine_reg query "$key" > /dev/null 2>&1 || fail "the product's key stays after the uninstall"
cmp -s "$victim" "$work/victim.expected" || fail "C:\\victim.ini changed"
rm -f "$victim"
for run in double-click update; do expect_no_debug_output "$run"; done
echo "PASS [$label]"
