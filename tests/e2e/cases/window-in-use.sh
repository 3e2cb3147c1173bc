#!/usr/bin/env bash
# An update while another program holds a file of the earlier installation
# (part4.bin, opened sharing reading only): once everything is staged, the
# files-in-use page names the file and offers Retry and Cancel. Retry while
# it is still held shows the page again; once the program has let go, Retry
# installs. Cancel asks, then leaves the earlier installation and the
# temporary folder as they were, in each language, its texts fitting their
# controls. /quiet and /passive ask nothing: 32 at once, nothing changed.
#
# Wine's Restart Manager starts a session but names no program (its
# RmGetList lists none), so the page asks the user to close "the programs
# that use them" and offers no box to close them: that is what is tested.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

held_file=$target/part4.bin
earlier_installation() {
  rm -rf "$target"
  mkdir -p "$target"
  for i in 1 2 3 4 5 6; do echo "earlier $i" > "$target/part$i.bin"; done
}
hold() {  # the program that holds part4.bin until $release exists
  rm -f "$release" "$work/hold.out"
  "$wine_run" "$probe" hold "$(to_windows "$held_file")" "$(to_windows "$release")" > "$work/hold.out" &
  hold_pid=$!
  children+=("$hold_pid")
  for _ in $(seq 1 1200); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || fail "the file could not be held: $(cat "$work/hold.out")"
}
let_go() {
  touch "$release"
  wait "$hold_pid" || true
}
# start LANGUAGE [OPTIONS...]: the setup in the user's LANGUAGE.
start() {
  local language=$1
  shift
  start_in "$language" "$setup" "$@"
}
as_pattern() { sed 's/[][()*.^$+?{}|\\]/\\&/g' <<< "$1"; }

# Retry: the page again while the file is held, the installation once free.
retry_until_released() {
  earlier_installation
  hold
  start en_US.UTF-8
  wait_page in-use "$title" '^text Files in use$' 180
  photograph in-use
  expect_fits in-use
  grep -qxF "text Setup must replace or remove these files of $product, but another program is using them: |  | part4.bin |  | Close the programs that use them and try again: click Retry. Cancel stops Setup and leaves everything as it was." \
    "$work/in-use.window" || fail "the page says: $(cat "$work/in-use.window")"
  grep -qE '^button [0-9 ]+ 1 &Retry$' "$work/in-use.window" && grep -qE '^button [0-9 ]+ 1 Cancel$' "$work/in-use.window" ||
    fail "the page has not Retry and Cancel: $(cat "$work/in-use.window")"
  ! grep -qF 'C&lose them now' "$work/in-use.window" ||
    fail "the page offers to close programs that nothing named: $(cat "$work/in-use.window")"
  grep -qxF "in use: $target_windows\\part4.bin" "$log" || fail "the log does not name the file: $(cat "$log")"
  grep -qx "files in use: the Restart Manager's session is started" "$log" &&
    grep -qE '^files in use: 1 of [0-9]+ files, 0 programs named$' "$log" ||
    fail "the log does not say what Wine's Restart Manager gave: $(cat "$log")"
  [ -e "$target.kel-staging" ] || fail "the page shows before the files are staged"
  cmp -s "$held_file" <(echo "earlier 4") || fail "part4.bin changed while the page showed"

  press in-use '&Retry'
  for _ in $(seq 1 600); do grep -qx 'files in use: looking again' "$log" && break; sleep 0.1; done
  grep -qx 'files in use: looking again' "$log" || fail "Retry did not look again: $(cat "$log")"
  wait_page in-use-again "$title" '^text Files in use$' 60
  let_go
  press in-use-again '&Retry'
  wait_page installed "$title" "^text $product is installed\$" 180
  press installed '&Finish'
  expect_eq "exit code after Retry" "$(setup_exit)" 0
  for i in 1 2 3 4 5 6; do
    cmp -s "$target/part$i.bin" "$payload/part$i.bin" || fail "part$i.bin is not the package's after Retry"
  done
  [ ! -e "$target.kel-staging" ] && [ ! -e "$target.kel-previous" ] || fail "a work folder is left"
}

# Cancel, in each language: the page's texts fit, the question is asked,
# and nothing changed.
languages=(
  "en_US|$title|Files in use|&Retry|Cancel|Cancel Setup"
  "de_DE|$product Setup|Dateien in Verwendung|&Wiederholen|Abbrechen|Installation abbrechen"
  "fr_FR|Installation de $product|Fichiers en cours d'utilisation|&Réessayer|Annuler|Annuler l'installation"
  "es_ES|Instalación de $product|Archivos en uso|&Reintentar|Cancelar|Cancelar la instalación"
  "ja_JP|$product セットアップ|使用中のファイル|再試行(&R)|キャンセル|セットアップの中止"
)
cancel_in_each_language() {
  local entry language shown heading retry cancel question x y w h
  for entry in "${languages[@]}"; do
    IFS='|' read -r language shown heading retry cancel question <<< "$entry"
    earlier_installation
    hold
    snapshot "$language-before"
    start "$language.UTF-8"
    wait_page "$language-in-use" "$shown" "^text $(as_pattern "$heading")\$" 180
    photograph "$language-in-use"
    expect_fits "$language-in-use"
    grep -qE "^button [0-9 ]+ 1 $(as_pattern "$retry")\$" "$work/$language-in-use.window" ||
      fail "$language: no $retry: $(cat "$work/$language-in-use.window")"
    grep -q '^text .*part4\.bin' "$work/$language-in-use.window" ||
      fail "$language: the page does not name the file: $(cat "$work/$language-in-use.window")"
    press "$language-in-use" "$cancel"
    look_at "$language-question" "$question"
    # The question's first button is Yes.
    read -r x y w h < <(awk '$1 == "button" {print $2, $3, $4, $5; exit}' "$work/$language-question.window")
    [ -n "${h:-}" ] || fail "$language: the question has no button: $(cat "$work/$language-question.window")"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
    expect_eq "$language: exit code" "$(setup_exit)" 1223
    grep -qx 'cancelled on the files-in-use page: nothing changed' "$log" ||
      fail "$language: the log says: $(cat "$log")"
    let_go
    snapshot "$language-after"
    expect_as_before "$language-before" "$language-after"
  done
}

# /quiet and /passive: no one to ask, so no file is replaced under the
# program.
refuse_unasked() {
  local option
  for option in /quiet /passive; do
    earlier_installation
    hold
    snapshot "${option#/}-before"
    start en_US.UTF-8 "$option"
    expect_eq "$option exit code" "$(setup_exit)" 32
    grep -qxF "refused: $target_windows\\part4.bin is in use by another program: nothing changed (close it and run again)" \
      "$log" || fail "$option: the log says: $(cat "$log")"
    let_go
    snapshot "${option#/}-after"
    expect_as_before "${option#/}-before" "${option#/}-after"
  done
}

retry_until_released
cancel_in_each_language
refuse_unasked
echo "PASS [$label]"
