#!/usr/bin/env bash
# The plain Loader has no payload sections.
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"

cp "$loader" "$work/setup.exe"
run_setup plain "$work/setup.exe"
expect_eq "exit code" "$status" 254
expect_eq "message" "$(od -An -c "$work/plain.debug" | tr -s ' ')" \
  "$(printf 'Executable has no .kelstub section\n' | od -An -c | tr -s ' ')"
echo "PASS [$label]"
