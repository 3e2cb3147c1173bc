# What the swap cases share: a process of the same user swaps the running
# setup file, or its folder, for another package at a moment the harness
# waits for (see harness/harness.cpp), and the case checks which package's
# engine ran, what it read and what each side's attempt returned.
# shellcheck source=harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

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

# Packages A and B: two builds of the recording engine, and their own
# "Arguments" and payloads. The setup starts as a copy of A. Under Wine the
# Loader's "Arguments" come from its mapped image whatever the file holds,
# so the engines and the payloads tell the packages apart.
make_swap_packages() {
  local name
  for name in A B; do
    local recorder=$win/tests/e2e/recording-engine/kel-e2e-recording-engine-${name,,}.dll
    expect_built "$recorder"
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

# Swapped while the sample engine installs A's payload: the harness tries as
# soon as the large file's extraction has begun. Here A is a sample engine
# package in place of the recording one; B stays as it is. With "folder" the
# setup's folder is swapped instead, which Wine lets go while the file is
# held: the engine reads .kelarch through the file it holds, so A's payload
# is installed whole all the same.
swap_while_installing() {  # file | folder
  local swapped=$1
  make_swap_packages
  payload=$work/payload-install
  mkdir "$payload"
  echo "installed first" > "$payload/a.txt"
  big=$((32 << 20))
  truncate -s "$big" "$payload/big.bin"
  # The sample engine refuses a word that starts with '/' and is none of its
  # options, so its package is marked with a word that passes.
  build_package "$work/A-install.exe" "$engine" "$payload" --arguments package=A --preset 0
  cp "$work/A-install.exe" "$setup"
  # The engine writes into a staging folder beside the target first.
  when="exists:$(to_windows "$target.kel-staging/big.bin")"
  if [ "$swapped" = folder ]; then
    move_setup_into_folder
    when="folder:$when"
  fi
  run_swap run "$when" "$work/B.exe" "$setup" "$L" "$T"
  watched=$(swap_value run watched)
  [ -n "$watched" ] || fail "the harness never saw big.bin being staged: $(cat "$work/run.swap")"
  [ "$watched" -lt "$big" ] || fail "big.bin was complete when the swap was tried, so it did not fall inside the installation"
  expect_eq "engine command line" "$(logged_command_line "$log")" "package=A  $L $T $d"
  expect_eq "exit code" "$status" 0
  expect_no_debug_output run
  diff -r "$payload" "$target" > "$work/diff.out" || fail "installed files differ from A's payload: $(cat "$work/diff.out")"
  [ ! -e "$target.kel-staging" ] || fail "the staging folder was left behind"
  expect_engine_file_gone "$log"
  if [ "$swapped" = folder ]; then
    expect_swap run 0 0
  else
    expect_swap run 32 32
    expect_eq "setup file after the run" "$(which_package "$setup" A-install.exe B.exe)" A-install.exe
  fi
  rm "$target/big.bin"
}
