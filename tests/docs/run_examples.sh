#!/usr/bin/env bash
# Runs a document's examples as a user would paste them: its <!-- file: NAME -->
# blocks written and its <!-- run --> blocks run, in order, in an empty folder,
# with the built kelpack (which finds the loader and the default engine beside
# it, as an installed one does) and a `wine` that runs in the tests' own prefix
# on the PATH. A tool the examples call that this machine lacks skips the test
# rather than fail it: the examples are checked where they can run.
# Usage: run_examples.sh DOCUMENT KELPACK WINE_RUN WORK
set -euo pipefail
document=$1 kelpack=$2 wine_run=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work/bin"
python3 "$here/doc_check.py" script "$document" > "$work/examples.sh"
if [ ! -s "$work/examples.sh" ]; then echo "$document: no examples to run"; exit 0; fi
for tool in $(grep -ohE '^\s*(openssl|osslsigncode|curl|wine) ' "$work/examples.sh" | sort -u); do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
ln -s "$kelpack" "$work/bin/kelpack"
# wine-run calls the real wine, found on the PATH this script was given.
printf '#!/usr/bin/env bash\nPATH=%q exec %q "$@"\n' "$PATH" "$wine_run" > "$work/bin/wine"
chmod +x "$work/bin/wine"
mkdir "$work/folder"
cd "$work/folder"
PATH="$work/bin:$PATH" bash -euxo pipefail ../examples.sh
