#!/usr/bin/env bash
# Runs the signing example of README.md as a user would paste it: the block
# after the "signing-example" marker, in an empty folder that holds only a
# payload and the sample engine, with kelpack on the PATH.
# Usage: readme_signing.sh README KELPACK ENGINE WORK
set -euo pipefail
readme=$1 kelpack=$2 engine=$3 work=$4
if [ ! -f "$engine" ]; then echo "SKIPPED: no $engine"; exit 77; fi
for tool in openssl osslsigncode; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work/payload" "$work/bin"
ln -s "$kelpack" "$work/bin/kelpack"
cp "$engine" "$work/sample-engine.dll"
echo "hello" > "$work/payload/hello.txt"
awk '/<!-- signing-example -->/ {found = 1; next}
     found && /^```sh$/ {inside = 1; next}
     inside && /^```$/ {exit}
     inside {print}' "$readme" > "$work/example.sh"
[ -s "$work/example.sh" ] || { echo "README.md holds no signing example"; exit 1; }
cd "$work"
PATH="$work/bin:$PATH" bash -euxo pipefail example.sh
