#!/usr/bin/env bash
# The Loader restricts the DLL search to the system folder; anything it or
# the engine imported beyond KnownDLLs would be looked for elsewhere.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

for binary in "$loader" "$engine"; do
  dlls=$("$objdump" -p "$binary" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
  [ -n "$dlls" ] || fail "$binary: no import table found"
  for dll in $dlls; do
    case "$dll" in
      kernel32.dll | user32.dll | msvcrt.dll) ;;
      # The engine registers the product; advapi32 is a KnownDLL as well.
      advapi32.dll) [ "$binary" == "$engine" ] || fail "the Loader imports $dll" ;;
      # Its pages: the heading's font, the folder picker, RichEdit's stream
      # and the desktop's shell; KnownDLLs too.
      gdi32.dll | ole32.dll | oleaut32.dll | shell32.dll)
        [ "$binary" == "$engine" ] || fail "the Loader imports $dll" ;;
      *) fail "$(basename "$binary") imports $dll (only kernel32, user32, msvcrt allowed)" ;;
    esac
  done
  echo "$(basename "$binary") imports: $dlls"
done
# Bound at run time: a system without it must still start the setup.
! "$objdump" -p "$loader" | grep -qw SetDefaultDllDirectories ||
  fail "the Loader imports SetDefaultDllDirectories"
exports=$("$objdump" -p "$engine")
grep -q '] _KelRunInstallerW@8$' <<< "$exports" || fail "the engine does not export _KelRunInstallerW@8"
echo "PASS [$label]"
