#!/usr/bin/env bash
# End-to-end cases: setup packages built by kelpack from the Windows build's
# loader and sample engine, run under Wine as debuggees of the harness, which
# records the Loader's debug output.   Usage: e2e.sh CASE
# CTest passes the tools and folders in the environment (see CMakeLists.txt).
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
# One script for many cases: the case is its argument, not its file name.
case_name=$1
label=$case_name
work=$KEL_E2E_WORK/$case_name
harness=$win/tests/e2e/harness/kel-debug-harness.exe
objdump=i686-w64-mingw32-objdump

expect_built "$kelpack" "$loader" "$engine" "$harness"
start_work


# run_setup NAME SETUP [ARGS...]: runs the setup under the harness; the exit
# code lands in $status, the debug output in $work/NAME.debug.
harness_options=()
run_setup() {
  local name=$1 setup=$2
  shift 2
  set +e
  "$wine_run" "$harness" "${harness_options[@]}" "$(to_windows "$work/$name.debug")" \
    "$(to_windows "$setup")" "$@"
  status=$?
  set -e
  [ "$status" -ne 253 ] || fail "$name: the harness failed"
}

# run_swap NAME WHEN REPLACEMENT SETUP [ARGS...]: run_setup, while the harness
# renames SETUP and copies REPLACEMENT to its path at WHEN (suspended, called
# or exists:FILE; see harness.cpp). Its account lands in $work/NAME.swap.
run_swap() {
  local name=$1 when=$2 replacement=$3
  shift 3
  harness_options=(/swap "$when" "$(to_windows "$replacement")")
  run_setup "$name" "$@" > "$work/$name.swap"
  harness_options=()
}

swap_value() { sed -n "s/^$2: //p" "$work/$1.swap"; }  # NAME KEY

# The errors of the harness's rename and copy, and of its rename after the run.
expect_swap() {  # NAME RENAME COPY
  [ -n "$(swap_value "$1" rename)" ] || fail "$1: the swap was never tried: $(cat "$work/$1.swap")"
  expect_eq "$1: renaming the running setup" "$(swap_value "$1" rename)" "$2"
  expect_eq "$1: copying another package to its path" "$(swap_value "$1" copy)" "$3"
  expect_eq "$1: renaming the setup once it has exited" "$(swap_value "$1" released)" 0
}

# Which of the CANDIDATES (files in $work) FILE is byte for byte, or "none".
which_package() {  # FILE CANDIDATE...
  local file=$1 candidate
  shift
  for candidate in "$@"; do
    if [ -f "$file" ] && cmp -s "$file" "$work/$candidate"; then echo "$candidate"; return; fi
  done
  echo none
}

# Packages A and B for the swap cases: two builds of the recording engine,
# and their own "Arguments" and payloads. The setup starts as a copy of A.
# Under Wine the Loader's "Arguments" come from its mapped image whatever
# the file holds, so the engines and the payloads tell the packages apart.
make_swap_packages() {
  local name
  for name in A B; do
    local recorder=$win/tests/e2e/recording-engine/kel-e2e-recording-engine-${name,,}.dll
    [ -f "$recorder" ] || fail "missing $recorder (build the Windows configuration first)"
    mkdir "$work/payload-$name"
    echo "payload of package $name" > "$work/payload-$name/$name.txt"
    build_package "$work/$name.exe" "$recorder" "$work/payload-$name" --arguments "/package:$name"
  done
  setup=$work/setup.exe
  cp "$work/A.exe" "$setup"
  log=$work/engine.log
  target=$work/target
  mkdir "$target"
  L="/log:$(to_windows "$log")"
  T="/target:$(to_windows "$target")"
  d="/d:\"$(to_windows "$setup")\""
}

# The setup of make_swap_packages, moved into a folder of its own, for the
# swaps of its folder.
move_setup_into_folder() {
  mkdir "$work/package"
  mv "$setup" "$work/package/setup.exe"
  setup=$work/package/setup.exe
  d="/d:\"$(to_windows "$setup")\""
}

# The first line of an engine log, without its "command line: " label.
logged_command_line() { sed -n '1s/^command line: //p' "$1"; }

# The engine's own file, as it logged it, must be gone.
expect_engine_file_gone() {  # LOG
  local path
  path=$(sed -n 's/^engine file: //p' "$1")
  [[ "$path" =~ ^C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$ ]] || fail "engine file [$path] is not in the temporary folder"
  [ ! -e "$(to_unix "$path")" ] || fail "$path is still there"
}

expect_no_debug_output() {  # NAME
  [ ! -s "$work/$1.debug" ] || fail "$1: unexpected debug output: $(cat "$work/$1.debug")"
}

# The one message of a failed run: exactly one line, matching REGEX, ending
# in a single line feed. Prints the temporary file named in it.
expect_message() {  # NAME REGEX
  local file=$work/$1.debug text
  [ -s "$file" ] || fail "$1: no debug output"
  [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" == '\n' ] || fail "$1: message does not end in a line feed"
  [ "$(wc -l < "$file")" -eq 1 ] || fail "$1: more than one line: $(cat "$file")"
  ! grep -q $'\r' "$file" || fail "$1: message holds a carriage return"
  text=$(cat "$file")
  [[ "$text" =~ $2 ]] || fail "$1: message [$text] does not match [$2]"
}

temp_file_in_message() { grep -Eo 'C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll' "$work/$1.debug"; }

build_package() {  # OUTPUT ENGINE PAYLOAD [kelpack options...]
  local out=$1 eng=$2 payload=$3
  shift 3
  "$kelpack" build -o "$out" --engine "$eng" --loader "$loader" "$@" "$payload" > "$work/kelpack.out" 2>&1 ||
    fail "kelpack build: $(cat "$work/kelpack.out")"
}

case "$case_name" in

imports)
  # The Loader restricts the DLL search to the system folder; anything it or
  # the engine imported beyond KnownDLLs would be looked for elsewhere.
  for binary in "$loader" "$engine"; do
    dlls=$("$objdump" -p "$binary" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
    [ -n "$dlls" ] || fail "$binary: no import table found"
    for dll in $dlls; do
      case "$dll" in
        kernel32.dll | user32.dll | msvcrt.dll) ;;
        # The engine registers the product; advapi32 is a KnownDLL as well.
        advapi32.dll) [ "$binary" == "$engine" ] || fail "the Loader imports $dll" ;;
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
  ;;

install)
  payload=$work/payload
  cp -r "$KEL_E2E_DATA/payload" "$payload"
  mkdir "$payload/empty folder"
  seq 1 40000 > "$payload/docs/big.txt"  # more than three decoding chunks
  # Incompressible bytes: a trailer needs a package of 64 KiB or more.
  mkdir "$payload/bin"
  head -c 70000 /dev/urandom > "$payload/bin/random.bin"
  # Distinct times, down to the 100 ns that a FILETIME holds.
  i=0
  while IFS= read -r -d '' f; do
    touch -d "@$((1600000000 + i * 86413)).$(printf '%07d' $(( (i * 1234567) % 10000000 )))" "$f"
    i=$((i + 1))
  done < <(find "$payload" -mindepth 1 -type f -print0 | sort -z)
  "$KEL_E2E_ATTRIBUTES" "$payload/readme.txt" 0x1  # read-only
  target_windows='C:\kel-e2e\install'
  target=$(to_unix "$target_windows")
  rm -rf "$target"

  setup=$work/setup.exe
  log=$work/engine.log
  build_package "$setup" "$engine" "$payload" --arguments "/target:$target_windows"
  "$kelpack" tag "$setup" --trailer "/log:$(to_windows "$log")" > /dev/null

  # Twice: the second run installs over the first, read-only file included.
  for run in first second; do
    run_setup "$run" "$setup" alpha beta
    expect_eq "$run run: exit code" "$status" 0
    expect_no_debug_output "$run"
    expect_eq "$run run: engine command line" "$(logged_command_line "$log")" \
      "/target:$target_windows /log:$(to_windows "$log") alpha beta /d:\"$(to_windows "$setup")\""
    expect_engine_file_gone "$log"
    grep -q '^result: 0$' "$log" || fail "$run run: engine log has no success: $(cat "$log")"
  done

  diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ: $(cat "$work/diff.out")"
  while IFS= read -r -d '' f; do
    rel=${f#"$payload"/}
    expect_eq "last-write time of $rel" "$(stat -c %.9Y "$target/$rel")" "$(stat -c %.9Y "$f")"
  done < <(find "$payload" -mindepth 1 -type f -print0)
  # Wine keeps read-only as a file without write permission.
  [ "$(( 0$(stat -c %a "$target/readme.txt") & 0222 ))" -eq 0 ] || fail "readme.txt is not read-only"
  [ "$(( 0$(stat -c %a "$target/empty.txt") & 0200 ))" -ne 0 ] || fail "empty.txt became read-only"
  echo "installed $(find "$target" -type f | wc -l) files into $target_windows"
  ;;

exit-codes)
  # /exitcode: from each of the three sources; the later one wins.
  setup=$work/setup.exe
  payload=$work/payload
  cp -r "$KEL_E2E_DATA/payload" "$payload"
  # Incompressible bytes: a trailer needs a package of 64 KiB or more.
  head -c 70000 /dev/urandom > "$payload/random.bin"
  build_package "$setup" "$engine" "$payload" --arguments "/exitcode:0"
  d="/d:\"$(to_windows "$setup")\""
  log=$work/engine.log
  L="/log:$(to_windows "$log")"

  run_setup arguments "$setup" "$L"
  expect_eq "exit code from the Arguments string" "$status" 0
  expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0  $L $d"

  "$kelpack" tag "$setup" --trailer "/exitcode:1" > /dev/null
  run_setup trailer "$setup" "$L"
  expect_eq "exit code from the trailer" "$status" 1
  expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:1 $L $d"
  expect_engine_file_gone "$log"

  run_setup user "$setup" "$L" /exitcode:249
  expect_eq "exit code from the user's arguments" "$status" 249
  expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:1 $L /exitcode:249 $d"
  expect_engine_file_gone "$log"

  # No user arguments: an empty field between its two spaces.
  "$kelpack" tag "$setup" --trailer "/exitcode:3 $L" > /dev/null
  run_setup no-user-arguments "$setup"
  expect_eq "exit code without user arguments" "$status" 3
  expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:3 $L  $d"

  "$kelpack" tag "$setup" --trailer "/exitcode:7" --utf16 > /dev/null
  run_setup utf16-trailer "$setup" "$L"
  expect_eq "exit code from a UTF-16 trailer" "$status" 7
  expect_eq "command line" "$(logged_command_line "$log")" "/exitcode:0 /exitcode:7 $L $d"
  for run in arguments trailer user no-user-arguments utf16-trailer; do expect_no_debug_output "$run"; done
  ;;

no-stub)
  # The plain Loader has no payload sections.
  cp "$loader" "$work/setup.exe"
  run_setup plain "$work/setup.exe"
  expect_eq "exit code" "$status" 254
  expect_eq "message" "$(od -An -c "$work/plain.debug" | tr -s ' ')" \
    "$(printf 'Executable has no .kelstub section\n' | od -An -c | tr -s ' ')"
  ;;

corrupt-stub)
  setup=$work/setup.exe
  build_package "$setup" "$engine" "$KEL_E2E_DATA/payload"
  offset=$("$objdump" -h "$setup" | awk '$2 == ".kelstub" {print $6}')
  [ -n "$offset" ] || fail "no .kelstub in the built package"
  # ArchiveHeader.Magic stands 16 bytes into the archive.
  printf 'XXXX' | dd of="$setup" bs=1 seek=$(( 0x$offset + 16 )) conv=notrunc status=none
  run_setup corrupt "$setup"
  expect_eq "exit code" "$status" 249
  expect_message corrupt '^Error 13 while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
  temp=$(temp_file_in_message corrupt)
  [ ! -e "$(to_unix "$temp")" ] || fail "$temp was left behind"
  ;;

damaged-engine)
  # One flipped byte of .kelstub's compressed data that decodes without an
  # error to an engine of the entry's size with other bytes (found by decoding
  # each candidate as far as the entry goes, as a reader that stops after the
  # entry would). Only the end of the stream gives it away: 249, nothing runs.
  setup=$work/setup.exe
  build_package "$setup" "$engine" "$KEL_E2E_DATA/payload"
  offset=$("$objdump" -h "$setup" | awk '$2 == ".kelstub" {print $6}')
  [ -n "$offset" ] || fail "no .kelstub in the built package"
  at=$(python3 - "$setup" $(( 0x$offset )) <<'PY'
import lzma, struct, sys
path, start = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, "rb").read())
length = struct.unpack_from("<Q", data, start + 32)[0]
props, dictionary = data[start + 72], struct.unpack_from("<I", data, start + 73)[0]
lzma1 = {"id": lzma.FILTER_LZMA1, "lc": props % 9, "lp": props // 9 % 5, "pb": props // 45,
         "dict_size": max(dictionary, 4096)}
def entry(stream, size=None):
    decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma1])
    if size is None:
        return decoder.decompress(bytes(stream))
    try:
        return decoder.decompress(bytes(stream), max_length=size)
    except lzma.LZMAError:
        return None
stream = data[start + 77:start + length]
whole = entry(stream)
size = 64 + struct.unpack_from("<Q", whole, 16)[0]
good = whole[:size]
for at in range(len(stream) - 1, 0, -1):
    for bit in (0x01, 0x10, 0x80):
        stream[at] ^= bit
        got = entry(stream, size)
        stream[at] ^= bit
        if got is not None and len(got) == size and got[:64] == good[:64] and got != good:
            print(start + 77 + at, bit)
            sys.exit(0)
sys.exit(1)
PY
) || fail "no flip of .kelstub decodes to another engine of the same size"
  read -r position bit <<< "$at"
  python3 -c 'import sys; p, at, bit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]); f = open(p, "r+b"); f.seek(at); b = f.read(1)[0]; f.seek(at); f.write(bytes([b ^ bit]))' \
    "$setup" "$position" "$bit"
  run_setup damaged "$setup"
  expect_eq "exit code" "$status" 249
  expect_message damaged '^Error (13|30) while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
  temp=$(temp_file_in_message damaged)
  [ ! -e "$(to_unix "$temp")" ] || fail "$temp was left behind"
  ;;

no-export)
  # A real DLL that Wine installs, without the engine's entry point.
  dll=$prefix/drive_c/windows/system32/version.dll
  [ -f "$dll" ] || fail "no $dll in the Wine prefix"
  cp "$dll" "$work/not-an-engine.dll"
  setup=$work/setup.exe
  build_package "$setup" "$work/not-an-engine.dll" "$KEL_E2E_DATA/payload"
  run_setup no-export "$setup"
  expect_eq "exit code" "$status" 249
  expect_message no-export '^Error 127 while retrieving KelRunInstaller\(\) entry point from C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
  temp=$(temp_file_in_message no-export)
  [ ! -e "$(to_unix "$temp")" ] || fail "$temp was left behind"
  ;;

swap-suspended)
  # Swapped before the Loader's first instruction: the system mapped A, B is
  # at the path. The Loader cannot show that the file it would extract from
  # is its image, so it refuses, and no engine runs.
  make_swap_packages
  run_swap run suspended "$work/B.exe" "$setup" "$L" "$T"
  [ ! -e "$log" ] || fail "an engine ran under A's image, having read package" \
    "$(which_package "$target/setup-as-read.exe" A.exe B.exe) at /d:: $(cat "$log")"
  expect_eq "exit code" "$status" 249
  expect_message run '^Error [1-9][0-9]* while extracting KEL\.DLL to C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll$'
  temp=$(temp_file_in_message run)
  [ ! -e "$(to_unix "$temp")" ] || fail "$temp was left behind"
  # Nothing held the file before the process ran.
  expect_swap run 0 0
  ;;

swap-engine-called)
  # Swapped while A's engine is being called, before it has opened /d:.
  make_swap_packages
  run_swap run called "$work/B.exe" "$setup" "$L" "$T"
  expect_eq "engine that ran" "$(sed -n 's/^engine: //p' "$log")" A
  expect_eq "engine command line" "$(sed -n 's/^command line: //p' "$log")" "/package:A  $L $T $d"
  expect_eq "package the engine found at /d:" "$(which_package "$target/setup-as-read.exe" A.exe B.exe)" A.exe
  expect_eq "exit code" "$status" 0
  expect_no_debug_output run
  expect_swap run 32 32
  expect_eq "setup file after the run" "$(which_package "$setup" A.exe B.exe)" A.exe
  ;;

swap-installing|swap-folder-installing)
  # Swapped while the sample engine installs A's payload: the harness tries
  # as soon as the large file's extraction has begun. Here A is a sample
  # engine package in place of the recording one; B stays as it is. The
  # folder case swaps the setup's folder instead, which Wine lets go while
  # the file is held: the engine reads .kelarch through the file it holds,
  # so A's payload is installed whole all the same.
  make_swap_packages
  payload=$work/payload-install
  mkdir "$payload"
  echo "installed first" > "$payload/a.txt"
  big=$((32 << 20))
  truncate -s "$big" "$payload/big.bin"
  build_package "$work/A-install.exe" "$engine" "$payload" --arguments /package:A --preset 0
  cp "$work/A-install.exe" "$setup"
  # The engine writes into a staging folder beside the target first.
  when="exists:$(to_windows "$target.kel-staging/big.bin")"
  if [ "$case_name" = swap-folder-installing ]; then
    move_setup_into_folder
    when="folder:$when"
  fi
  run_swap run "$when" "$work/B.exe" "$setup" "$L" "$T"
  watched=$(swap_value run watched)
  [ -n "$watched" ] || fail "the harness never saw big.bin being staged: $(cat "$work/run.swap")"
  [ "$watched" -lt "$big" ] || fail "big.bin was complete when the swap was tried, so it did not fall inside the installation"
  expect_eq "engine command line" "$(logged_command_line "$log")" "/package:A  $L $T $d"
  expect_eq "exit code" "$status" 0
  expect_no_debug_output run
  diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ from A's payload: $(cat "$work/diff.out")"
  [ ! -e "$target.kel-staging" ] || fail "the staging folder was left behind"
  expect_engine_file_gone "$log"
  if [ "$case_name" = swap-folder-installing ]; then
    expect_swap run 0 0
  else
    expect_swap run 32 32
    expect_eq "setup file after the run" "$(which_package "$setup" A-install.exe B.exe)" A-install.exe
  fi
  rm "$target/big.bin"
  ;;

identity)
  # A package that is the user's own product: a copyright line far past the
  # loader's 64-character slot (so the version resource and the resource
  # section are built anew and .reloc moves), a custom icon, and asInvoker.
  # The Loader still reads its Arguments through GetFileVersionInfoW (no
  # trailer and no user arguments: two empty fields), and the package
  # installs.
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
  ;;

swap-folder-called)
  # The setup's folder renamed and a folder with B put at its name while A's
  # engine is being called, once the Loader holds the file (Wine lets a
  # folder that holds an open file be renamed). The engine that runs is A's,
  # extracted through the hold; the recording engine reads /d: by path and
  # proves nothing, so it reads B: what the sample engine's proof refuses.
  make_swap_packages
  move_setup_into_folder
  run_swap run folder:called "$work/B.exe" "$setup" "$L" "$T"
  expect_eq "engine that ran" "$(sed -n 's/^engine: //p' "$log")" A
  expect_eq "engine command line" "$(sed -n 's/^command line: //p' "$log")" "/package:A  $L $T $d"
  expect_eq "package the engine found at /d:" "$(which_package "$target/setup-as-read.exe" A.exe B.exe)" B.exe
  expect_eq "exit code" "$status" 0
  expect_no_debug_output run
  expect_swap run 0 0
  expect_eq "setup file in the moved folder" "$(which_package "$work/package.old/setup.exe" A.exe B.exe)" A.exe
  ;;

swap-folder-engine-loaded)
  # The setup's folder swapped once the sample engine is loaded, before it is
  # called: /d: names B by then. The engine proves that the file it holds is
  # not the running image and refuses, installing nothing, never B's payload.
  make_swap_packages
  build_package "$work/A-install.exe" "$engine" "$work/payload-A" --arguments /package:A
  cp "$work/A-install.exe" "$setup"
  move_setup_into_folder
  run_swap run folder:loaded "$work/B.exe" "$setup" "$L" "$T"
  expect_eq "engine command line" "$(logged_command_line "$log")" "/package:A  $L $T $d"
  grep -q "is not the running setup: nothing installed" "$log" || fail "the engine did not refuse: $(cat "$log")"
  expect_eq "exit code" "$status" $((1006 & 255))  # the host sees the low byte
  expect_no_debug_output run
  [ -z "$(ls -A "$target")" ] || fail "something was installed: $(ls -A "$target")"
  expect_engine_file_gone "$log"
  expect_swap run 0 0
  expect_eq "setup file in the moved folder" "$(which_package "$work/package.old/setup.exe" A-install.exe B.exe)" A-install.exe
  ;;

sdk-engine)
  # The example engine, built on the engine SDK alone, installs a payload
  # with its times and attributes; stopped by its progress callback it
  # returns 1223 and leaves no file, not even a temporary one.
  sdk_engine=$win/examples/sdk-engine/sdk-example-engine.dll
  [ -f "$sdk_engine" ] || fail "missing $sdk_engine (build the Windows configuration first)"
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
  diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ: $(cat "$work/diff.out")"
  while IFS= read -r -d '' f; do
    rel=${f#"$payload"/}
    expect_eq "last-write time of $rel" "$(stat -c %Y "$target/$rel")" "$(stat -c %Y "$f")"
  done < <(find "$payload" -mindepth 1 -type f -print0)
  [ "$(( 0$(stat -c %a "$target/readme.txt") & 0222 ))" -eq 0 ] || fail "readme.txt is not read-only"

  cancelled=$work/cancelled
  run_setup cancel "$setup" "/target:$(to_windows "$cancelled")" /exitcode:1
  expect_eq "cancel: exit code" "$status" $((1223 & 255))  # the host sees the low byte
  [ -z "$(find "$cancelled" -type f)" ] || fail "a cancelled install left files: $(find "$cancelled" -type f)"
  echo "installed $(find "$target" -type f | wc -l) files; the cancelled run left none"
  ;;

uninstall)
  # A product with a ProductCode: registered at install, updated in place by
  # a later version (one file dropped, two changed, one added), left as it
  # was by an update that fails half-way, and removed by the registered
  # QuietUninstallString, which leaves the file a user changed.
  code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}'
  key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  reg_query() { "$wine_run" reg query "$key" 2> /dev/null | tr -d '\r' | sed -n 's/^    //p'; }
  "$wine_run" reg delete "$key" /f > /dev/null 2>&1 || true  # an earlier run's, killed
  target_windows='C:\kel-e2e\uninstall\app'
  target=$(to_unix "$target_windows")
  other_windows='C:\kel-e2e\uninstall\second-copy'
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
  identity=(--product-code "$code" --product-name "Kel Uninstall Test" --company-name "Kel Test Co")
  build_package "$work/setup1.exe" "$engine" "$work/v1" "${identity[@]}" --product-version 1.2 \
    --arguments "/target:$target_windows"
  build_package "$work/setup2.exe" "$engine" "$work/v2" "${identity[@]}" --product-version 2.0.1 \
    --arguments "/target:$other_windows"
  log=$work/engine.log
  L="/log:$(to_windows "$log")"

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

  run_setup first "$work/setup1.exe" "$L"
  expect_eq "first install: exit code" "$status" 0
  expect_files "first install" "$work/v1"
  expect_registration "first install" 1.2 "$work/v1"
  grep -qxF "registered $code: for the machine $target_windows\\uninstall.exe" "$log" ||
    fail "first install: the log does not name the registration: $(cat "$log")"
  cp -p "$target/uninstall.exe" "$target/uninstall.kel" "$work/"
  reg_query > "$work/registry.first"

  # The second version fails half-way, while a program holds a file open:
  # the last payload file (the commit stops), or the earlier list (every
  # file is in, the earlier uninstaller replaced, the dropped file moved out).
  holder=$win/tests/e2e/holder/kel-e2e-holder.exe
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
    grep -qF "failed: moving aside the earlier $target_windows\\$held: error 32 " "$log" ||
      fail "update failing at $held: the log does not name it: $(cat "$log")"
    expect_files "update failing at $held" "$work/v1"
    cmp -s "$target/uninstall.exe" "$work/uninstall.exe" && cmp -s "$target/uninstall.kel" "$work/uninstall.kel" ||
      fail "update failing at $held: the uninstaller or the list changed"
    reg_query > "$work/registry.now"
    cmp -s "$work/registry.first" "$work/registry.now" ||
      fail "update failing at $held: the registration changed: $(diff "$work/registry.first" "$work/registry.now")"
  done

  run_setup update "$work/setup2.exe" "$L"
  expect_eq "update: exit code" "$status" 0
  grep -qxF "updating $code at $target_windows (registered)" "$log" || fail "update: not in place: $(cat "$log")"
  grep -qxF "removed: $target_windows\\sub\\gone.txt (not in this version)" "$log" ||
    fail "update: the dropped file is not named: $(cat "$log")"
  expect_files "update" "$work/v2"
  expect_registration "update" 2.0.1 "$work/v2"
  grep -q $'^file\t[0-9]*\t0x[0-9a-f]*\tsub/new.txt$' "$target/uninstall.kel" &&
    ! grep -q 'gone.txt' "$target/uninstall.kel" || fail "update: the list is not the new one: $(cat "$target/uninstall.kel")"

  # The registry is outside the package: a relative InstallLocation is
  # refused before anything is removed (by the uninstaller itself, before it
  # starts a copy); one with a separator at its end names the folder.
  "$wine_run" reg add "$key" /v InstallLocation /t REG_SZ /d 'relative\app' /f > /dev/null
  set +e
  "$wine_run" "$target/uninstall.exe" /uninstall /quiet "$L"
  status=$?
  set -e
  expect_eq "uninstall from a relative InstallLocation: exit code" "$status" 13
  grep -qxF "refused: the registered InstallLocation of $code is [relative\app]" "$log" ||
    fail "uninstall from a relative InstallLocation: not refused: $(cat "$log")"
  expect_files "uninstall from a relative InstallLocation" "$work/v2"
  "$wine_run" reg add "$key" /v InstallLocation /t REG_SZ /d "$target_windows\\" /f > /dev/null

  # Uninstall as the system's list of programs does: its quiet string.
  echo "changed by the user" >> "$target/keep.txt"
  quiet=$(reg_query | sed -n 's/^QuietUninstallString    REG_SZ    //p')
  [[ "$quiet" =~ ^\"([^\"]+)\"\ (.*)$ ]] || fail "QuietUninstallString [$quiet] is not a quoted path and arguments"
  uninstaller=${BASH_REMATCH[1]}
  read -r -a arguments <<< "${BASH_REMATCH[2]}"
  "$wine_run" "$(to_unix "$uninstaller")" "${arguments[@]}" "$L" || fail "the uninstaller failed: $(cat "$log")"
  # It hands over to a copy of itself that goes on after it has ended; the
  # copy's result closes the log.
  wait_for_copy() {
    for _ in $(seq 1 1200); do [ "$(grep -c '^result: ' "$log")" -ge 2 ] && return; sleep 0.1; done
    fail "the uninstaller's copy never ended: $(cat "$log")"
  }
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

  # A per-user package (asInvoker) registers for the user who ran it.
  user_code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F41}'
  user_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$user_code"
  "$wine_run" reg delete "$user_key" /f > /dev/null 2>&1 || true
  user_windows='C:\kel-e2e\uninstall\per-user'
  build_package "$work/setup-user.exe" "$engine" "$work/v1" --product-code "$user_code" \
    --execution-level asInvoker --arguments "/target:$user_windows"
  run_setup per-user "$work/setup-user.exe" "$L"
  expect_eq "per-user install: exit code" "$status" 0
  [ -z "$(reg_query)" ] || fail "per-user install: registered for the machine"
  expect_eq "per-user install: InstallLocation under HKCU" \
    "$("$wine_run" reg query "$user_key" /v InstallLocation | tr -d '\r' | sed -n 's/^    InstallLocation    REG_SZ    //p')" \
    "$user_windows"
  "$wine_run" "$(to_unix "$user_windows")/uninstall.exe" /uninstall /quiet "$L" || fail "per-user uninstall failed"
  wait_for_copy
  [ ! -e "$(to_unix "$user_windows")" ] || fail "per-user uninstall: the target is still there"
  ! "$wine_run" reg query "$user_key" > /dev/null 2>&1 || fail "per-user uninstall: still registered"

  # A target so long that the uninstall strings pass 1,024 characters: each
  # is whole, its closing quotation mark and its arguments included.
  long_code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F42}'
  long_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$long_code"
  "$wine_run" reg delete "$long_key" /f > /dev/null 2>&1 || true
  # 989 characters, the longest whose work folders' paths (aside folder,
  # uninstall.exe) the engine's 1,024 characters hold.
  part=$(printf 'p%.0s' $(seq 1 245))
  long_windows="C:\\kel-e2e\\uninstall\\$part\\$part\\$part\\${part:0:230}"
  expect_eq "long target: its length" "${#long_windows}" 989
  build_package "$work/setup-long.exe" "$engine" "$work/v1" --product-code "$long_code" \
    --arguments "/target:$long_windows"
  run_setup long "$work/setup-long.exe" "$L"
  expect_eq "long target: exit code" "$status" 0
  long_value() { "$wine_run" reg query "$long_key" /v "$1" | tr -d '\r' | sed -n "s/^    $1    REG_SZ    //p"; }
  expect_eq "long target: UninstallString" "$(long_value UninstallString)" "\"$long_windows\\uninstall.exe\" /uninstall"
  expect_eq "long target: QuietUninstallString" "$(long_value QuietUninstallString)" \
    "\"$long_windows\\uninstall.exe\" /uninstall /quiet"
  expect_eq "long target: DisplayIcon" "$(long_value DisplayIcon)" "$long_windows\\uninstall.exe,0"
  # (The Loader refuses a setup path longer than 260 characters, so that
  # uninstaller cannot run: the registration and the folder go by hand.)
  "$wine_run" reg delete "$long_key" /f > /dev/null
  rm -rf "$(to_unix 'C:\kel-e2e\uninstall')/$part"
  echo "installed, updated in place, kept after a failed update, uninstalled; per-user under HKCU; long target"
  ;;

update-in-use)
  # Updates while the earlier version's libraries are loaded by a program:
  # a loaded library can be moved but not deleted. One the new version
  # replaces and one it drops each stay in an aside folder until the next
  # start of the system, and neither folder stands in a later update's way.
  code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F43}'
  key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  "$wine_run" reg delete "$key" /f > /dev/null 2>&1 || true
  target_windows='C:\kel-e2e\in-use\app'
  target=$(to_unix "$target_windows")
  rm -rf "$(to_unix 'C:\kel-e2e\in-use')"
  mkdir -p "$work/v1" "$work/v2"
  echo "a, first version" > "$work/v1/a.txt"
  cp "$engine" "$work/v1/lib.dll"
  cp "$win/examples/sdk-engine/sdk-example-engine.dll" "$work/v1/old.dll"
  echo "a, second version" > "$work/v2/a.txt"
  cp "$win/examples/sdk-engine/sdk-example-engine.dll" "$work/v2/lib.dll"
  build_package "$work/setup1.exe" "$engine" "$work/v1" --product-code "$code" --arguments "/target:$target_windows"
  build_package "$work/setup2.exe" "$engine" "$work/v2" --product-code "$code" --arguments "/target:$target_windows"
  log=$work/engine.log
  L="/log:$(to_windows "$log")"
  run_setup first "$work/setup1.exe" "$L"
  expect_eq "first install: exit code" "$status" 0

  holder=$win/tests/e2e/holder/kel-e2e-holder.exe
  holders=()
  for held in lib.dll old.dll; do
    "$wine_run" "$holder" "$target_windows\\$held" "$(to_windows "$work/held-$held")" \
      "$(to_windows "$work/release")" &
    holders+=($!)
  done
  for held in lib.dll old.dll; do
    for _ in $(seq 1 600); do [ -e "$work/held-$held" ] && break; sleep 0.1; done
    [ -e "$work/held-$held" ] || fail "the holder never loaded $held"
  done
  release() { touch "$work/release"; for pid in "${holders[@]}"; do wait "$pid" || true; done; }

  run_setup update "$work/setup2.exe" "$L"
  [ "$status" -eq 0 ] || { release; fail "update: exit code $status: $(cat "$log")"; }
  cmp -s "$target/lib.dll" "$work/v2/lib.dll" && [ ! -e "$target/old.dll" ] ||
    { release; fail "update: the libraries are not the second version's"; }
  for left in "$target_windows.kel-previous\\lib.dll" "$target_windows.kel-removed\\old.dll"; do
    grep -qF "left until the next start of the system: $left (error " "$log" ||
      { release; fail "update: $left is not left to the next start: $(cat "$log")"; }
  done
  pending=$("$wine_run" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations 2> /dev/null | tr -d '\r')
  for left in "$target_windows.kel-previous\\lib.dll" "$target_windows.kel-removed\\old.dll" \
      "$target_windows.kel-previous" "$target_windows.kel-removed"; do
    [[ "$pending" == *"$left"* ]] || { release; fail "update: no pending deletion of $left: $pending"; }
  done

  # Again, with those folders still standing: new ones of their own are used.
  run_setup again "$work/setup2.exe" "$L"
  [ "$status" -eq 0 ] || { release; fail "second update: exit code $status: $(cat "$log")"; }
  grep -qxF "aside folder: $target_windows.kel-previous-2" "$log" &&
    grep -qxF "aside folder: $target_windows.kel-removed-2" "$log" ||
    { release; fail "second update: no folder of its own beside the target: $(cat "$log")"; }
  release
  for beside in "$target.kel-previous-2" "$target.kel-removed-2" "$target.kel-staging"; do
    [ ! -e "$beside" ] || fail "second update: $beside exists"
  done
  "$wine_run" reg delete "$key" /f > /dev/null
  rm -rf "$(to_unix 'C:\kel-e2e\in-use')"
  echo "updated twice while the earlier libraries were loaded; what they held waits for the next start"
  ;;

damaged-payload)
  # After the build, one file's entry is encoded anew with one bit changed:
  # the archive stays well-formed (its checks, lengths and section follow the
  # new bytes), only the bytes differ from the manifest's SHA-256.
  build_package "$work/good.exe" "$engine" "$KEL_E2E_DATA/payload"
  # The same re-encoding without a change gives a package verify finds whole,
  # so a finding below is the changed bytes and nothing else.
  "$KEL_E2E_REENCODE" "$work/good.exe" "$work/same.exe" || fail "re-encoding without a change"
  "$kelpack" verify "$work/same.exe" > "$work/same.verify" 2>&1 ||
    fail "the unchanged re-encoding does not verify: $(cat "$work/same.verify")"
  setup=$work/setup.exe
  "$KEL_E2E_REENCODE" --damage docs/guide.txt "$work/good.exe" "$setup" || fail "re-encoding"
  id=$("$kelpack" files --json "$setup" | python3 -c '
import json, sys
print([f["id"] for f in json.load(sys.stdin)["files"] if f["path"] == "docs/guide.txt"][0])')

  target=$work/target
  log=$work/engine.log
  run_setup damaged "$setup" "/target:$(to_windows "$target")" "/log:$(to_windows "$log")"
  expect_eq "exit code" "$status" 23
  expect_no_debug_output damaged
  [ ! -e "$target" ] && [ ! -e "$target.kel-staging" ] ||
    fail "a refused installation left files: $(find "$work" -path "$target*")"
  grep -qF "failed: the bytes differ from the manifest's SHA-256 (a damaged package) for $(to_windows "$target").kel-staging\\docs\\guide.txt: error 23 ERROR_CRC" "$log" ||
    fail "the log does not name the damaged file: $(cat "$log")"
  grep -q '^nothing installed' "$log" || fail "the log does not say nothing was installed: $(cat "$log")"

  # verify and extract, of the Linux kelpack and of kelpack.exe under Wine.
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
  ;;

version1-payload)
  # A package of a manifest without hashes, as builds before them made:
  # nothing to check, it installs and verifies as it did.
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
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASS [$label]"
