# What the cases share that run setup packages, built by kelpack from the
# Windows build's loader and an engine, under Wine as debuggees of the
# harness (harness/harness.cpp), which records the Loader's debug output.
# Sourcing it checks that the programs are built and empties the case's work
# folder.
# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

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

# build_package: a files-only package (--no-register) unless the options
# name a ProductCode. Every package is a product by default, and the cases
# share one prefix: a derived code (most of them install the same payload
# folder) would make each case an update of whichever ran before it, at the
# target that one chose. build_product builds the default: a registered
# product, its ProductCode derived when none is given.
build_product() {  # OUTPUT ENGINE PAYLOAD [kelpack options...]
  local out=$1 eng=$2 payload=$3
  shift 3
  "$kelpack" build -o "$out" --engine "$eng" --loader "$loader" "$@" "$payload" > "$work/kelpack.out" 2>&1 ||
    fail "kelpack build: $(cat "$work/kelpack.out")"
}
build_package() {  # OUTPUT ENGINE PAYLOAD [kelpack options...]
  local option register=(--no-register)
  for option in "$@"; do [ "$option" != --product-code ] || register=(); done
  build_product "$@" "${register[@]}"
}

# Where the .kelstub section's bytes start in the file SETUP.
kelstub_offset() {  # SETUP
  local offset
  offset=$("$objdump" -h "$1" | awk '$2 == ".kelstub" {print $6}')
  [ -n "$offset" ] || fail "no .kelstub in the built package"
  echo $(( 0x$offset ))
}

# TARGET holds PAYLOAD's files byte for byte, each with its last-write time
# as stat's TIME-FORMAT shows it (%Y to the second, %.9Y down to the 100 ns
# of a FILETIME), and readme.txt, which such a payload marks read-only, is
# read-only (Wine keeps that as a file without write permission).
expect_installed() {  # PAYLOAD TARGET TIME-FORMAT
  local payload=$1 target=$2 f rel
  diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ: $(cat "$work/diff.out")"
  while IFS= read -r -d '' f; do
    rel=${f#"$payload"/}
    expect_eq "last-write time of $rel" "$(stat -c "$3" "$target/$rel")" "$(stat -c "$3" "$f")"
  done < <(find "$payload" -mindepth 1 -type f -print0)
  [ "$(( 0$(stat -c %a "$target/readme.txt") & 0222 ))" -eq 0 ] || fail "readme.txt is not read-only"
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
# in a single line feed.
expect_message() {  # NAME REGEX
  local file=$work/$1.debug text
  [ -s "$file" ] || fail "$1: no debug output"
  [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" == '\n' ] || fail "$1: message does not end in a line feed"
  [ "$(wc -l < "$file")" -eq 1 ] || fail "$1: more than one line: $(cat "$file")"
  ! grep -q $'\r' "$file" || fail "$1: message holds a carriage return"
  text=$(cat "$file")
  [[ "$text" =~ $2 ]] || fail "$1: message [$text] does not match [$2]"
}

# The temporary engine file that the message of the run NAME names must be
# gone: a failed run leaves nothing behind.
expect_temp_file_in_message_gone() {  # NAME
  local temp
  temp=$(grep -Eo 'C:\\users\\[^\\]+\\Temp\\Kel-[0-9A-F]{4}\.dll' "$work/$1.debug")
  [ ! -e "$(to_unix "$temp")" ] || fail "$temp was left behind"
}
