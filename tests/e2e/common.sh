# What the end-to-end scripts share. The script that sources this sets
# $label (the name its failures carry) and $prefix (its Wine prefix) first.

fail() { echo "FAIL [$label]: $*" >&2; exit 1; }
expect_eq() {  # WHAT ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got [$2], expected [$3]"
}

# Host paths reach Wine through drive Z:, the prefix's C: is drive_c.
to_windows() { local p=$1; echo "Z:${p//\//\\}"; }
to_unix() {  # C:\a\b -> $prefix/drive_c/a/b
  local p=${1#[Cc]:\\}
  echo "$prefix/drive_c/${p//\\//}"
}
