#!/usr/bin/env bash
# Every page of a package that asks for all of them, as a user goes through
# them with the pointer and the keyboard: welcome (name, version,
# publisher), license (Next only once accepted), folder (a relative path
# and a file refused with the reason, another folder chosen and installed
# into), ready, progress and finish with "Start <product>", which starts the
# package's program; in English and in German. Then each language of the
# table through the pages before the installation, every text fitting its
# control, and Cancel there asking before nothing is installed.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

# A package of its own: the pages, a license, a program to start (the probe,
# which writes a file through cmd when it runs) and enough bytes for the
# progress page to be seen.
pages_product='Kel Pages Demo'
pages_title="$pages_product Setup"
pages_dir=$work/pages-package
mkdir -p "$pages_dir/payload/bin"
cp "$probe" "$pages_dir/payload/bin/tool.exe"
head -c 12000000 /dev/urandom > "$pages_dir/payload/data.bin"
printf 'Terms of use of Kel Pages Demo.\r\n\r\nUse it well.\r\n' > "$pages_dir/license.txt"
pages_setup=$pages_dir/setup.exe
started_windows='C:\kel-window\started.txt'
"$kelpack" build -o "$pages_setup" --engine "$engine" --loader "$loader" --preset 0 --no-register \
  --product-name "$pages_product" --product-version 1.2.3 --company-name 'Example Ltd' \
  --pages welcome,license,folder,ready,progress,finish --license "$pages_dir/license.txt" \
  --run-program bin/tool.exe --run-arguments "run \"cmd /c echo started> $started_windows\"" \
  --string 'de.finish-run=&Kel Pages Demo jetzt starten' \
  "$pages_dir/payload" > "$work/pages-kelpack.out" 2>&1 || fail "kelpack build: $(cat "$work/pages-kelpack.out")"

chosen_windows='C:\kel-window\chosen'
chosen=$(to_unix "$chosen_windows")
touch "$(dirname "$target")/a-file"

# start_pages LANGUAGE [OPTIONS...]: the package in the user's LANGUAGE (a
# locale name: Wine takes the UI language from it).
start_pages() {
  local language=$1
  shift
  LC_ALL=$language probe run "$(to_windows "$pages_setup") /target:$target_windows /log:$(to_windows "$log") $*" \
    > "$work/run.out" &
  run_pid=$!
  children+=("$run_pid")
}

# Types TEXT into the folder box, whose text the page selects for it.
type_folder() {  # TEXT
  xdotool type --delay 20 "$1"
}

# The whole way in one language: NAME, LANG, then the page texts to expect.
walk_through() {  # NAME LANG WELCOME LICENSE FOLDER READY FINISH NEXT INSTALL FINISH-BUTTON ACCEPT START
  local n=$1
  rm -rf "$chosen" "$(to_unix "$started_windows")"
  start_pages "$2"
  wait_page "$n-welcome" "$pages_title" "^text $3\$"
  photograph "$n-welcome"
  grep -qx 'text Version: 1.2.3\|text Version: 1.2.3' "$work/$n-welcome.window" &&
    grep -qE '^text (Publisher|Herausgeber): Example Ltd$' "$work/$n-welcome.window" ||
    fail "$n: the welcome page names no version or publisher: $(cat "$work/$n-welcome.window")"
  expect_fits "$n-welcome"
  press "$n-welcome" "$8"

  wait_page "$n-license" "$pages_title" "^text $4\$"
  photograph "$n-license"
  grep -qE "^button [0-9 ]+ 0 $8\$" "$work/$n-license.window" ||
    fail "$n: Next is not disabled before the license is accepted: $(cat "$work/$n-license.window")"
  expect_fits "$n-license"
  # Enter is Next, which does nothing yet.
  xdotool key Return
  sleep 1
  wait_page "$n-license-still" "$pages_title" "^text $4\$"
  press "$n-license" "${11}"
  wait_page "$n-license-accepted" "$pages_title" "^button [0-9 ]+ 1 $8\$"
  press "$n-license-accepted" "$8"

  wait_page "$n-folder" "$pages_title" "^text $5\$"
  photograph "$n-folder"
  grep -qE '^text [^ ]+ .*: [0-9.]+ (bytes|KB|MB)$' "$work/$n-folder.window" ||
    fail "$n: the folder page shows no space needed: $(cat "$work/$n-folder.window")"
  expect_fits "$n-folder"
  type_folder 'relative\dir'
  press "$n-folder" "$8"
  wait_page "$n-folder-relative" "$pages_title" '^text .*C:\\Program'
  photograph "$n-folder-relative"
  type_folder 'C:\kel-window\a-file'
  press "$n-folder-relative" "$8"
  wait_page "$n-folder-file" "$pages_title" '^text C:\\kel-window\\a-file '
  photograph "$n-folder-file"
  type_folder "$chosen_windows"
  press "$n-folder-file" "$8"

  wait_page "$n-ready" "$pages_title" "^text $6"
  photograph "$n-ready"
  grep -qF "$chosen_windows" "$work/$n-ready.window" || fail "$n: the ready page names another folder"
  expect_fits "$n-ready"
  press "$n-ready" "$9"

  wait_page "$n-progress" "$pages_title" '^bar '
  photograph "$n-progress"
  wait_page "$n-finish" "$pages_title" "^text $7\$" 180
  photograph "$n-finish"
  grep -qE "^button [0-9 ]+ 1 ${12}\$" "$work/$n-finish.window" ||
    fail "$n: no \"Start\" box: $(cat "$work/$n-finish.window")"
  expect_fits "$n-finish"
  # Esc on the last page is Finish, with the box left ticked.
  xdotool key Escape
  expect_eq "$n: exit code" "$(setup_exit)" 0
  for f in data.bin bin/tool.exe; do
    cmp -s "$pages_dir/payload/$f" "$chosen/$f" || fail "$n: $f is not installed in the folder chosen"
  done
  [ ! -e "$target" ] || fail "$n: the default folder was installed into as well"
  grep -qF "folder chosen on the pages: $chosen_windows" "$log" || fail "$n: the log names no folder chosen"
  for _ in $(seq 1 100); do [ -s "$(to_unix "$started_windows")" ] && break; sleep 0.1; done
  grep -q started "$(to_unix "$started_windows")" 2> /dev/null ||
    fail "$n: the program was not started: $(grep -i start "$log")"
}

walk_through en en_US.UTF-8 "Welcome to the setup of $pages_product" 'License agreement' 'Installation folder' \
  'Ready to install' "$pages_product is installed" '&Next >' '&Install' '&Finish' 'I &accept the agreement' \
  "&Start $pages_product"
walk_through de de_DE.UTF-8 "Willkommen zur Installation von $pages_product" 'Lizenzvereinbarung' 'Zielordner' \
  'Bereit zur Installation' "$pages_product ist installiert" '&Weiter >' '&Installieren' '&Fertig stellen' \
  'Ich &nehme die Vereinbarung an' '&Kel Pages Demo jetzt starten'

# Presses the Nth button (from 1) of the window NAME looked at.
press_nth() {  # NAME N
  local x y w h
  read -r x y w h < <(awk '$1 == "button" {print $2, $3, $4, $5}' "$work/$1.window" | sed -n "$2p")
  [ -n "${h:-}" ] || fail "$1: no button $2: $(cat "$work/$1.window")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}

# Every language of the table: the pages before the installation, each text
# fitting its control; then Cancel asks (in that language) before it leaves
# with nothing installed.
languages=(
  "en_US|$pages_product Setup|&Next >|I &accept the agreement|Cancel|Cancel Setup"
  "de_DE|$pages_product Setup|&Weiter >|Ich &nehme die Vereinbarung an|Abbrechen|Installation abbrechen"
  "fr_FR|Installation de $pages_product|&Suivant >|J'&accepte le contrat|Annuler|Annuler l'installation"
  "es_ES|Instalación de $pages_product|&Siguiente >|&Acepto el acuerdo|Cancelar|Cancelar la instalación"
  "ja_JP|$pages_product セットアップ|次へ(&N) >|同意する(&A)|キャンセル|セットアップの中止"
)
for entry in "${languages[@]}"; do
  IFS='|' read -r language shown next accept cancel question <<< "$entry"
  # The labels as patterns: Japanese ones hold parentheses.
  next_re=$(sed 's/[][()*.^$+?{}|\\]/\\&/g' <<< "$next")
  accept_re=$(sed 's/[][()*.^$+?{}|\\]/\\&/g' <<< "$accept")
  snapshot "$language-before"
  start_pages "$language.UTF-8"
  wait_page "$language-welcome" "$shown" "^button [0-9 ]+ 1 $next_re\$"
  photograph "$language-welcome"
  expect_fits "$language-welcome"
  press "$language-welcome" "$next"
  wait_page "$language-license" "$shown" "^button [0-9 ]+ 1 $accept_re\$"
  expect_fits "$language-license"
  press "$language-license" "$accept"
  wait_page "$language-accepted" "$shown" "^button [0-9 ]+ 1 $next_re\$"
  press "$language-accepted" "$next"
  wait_page "$language-folder" "$shown" '^text .*: [0-9.]+ (bytes|KB|MB)$'
  photograph "$language-folder"
  expect_fits "$language-folder"
  press "$language-folder" "$next"
  wait_page "$language-ready" "$shown" "C:\\\\kel-window\\\\app"
  photograph "$language-ready"
  expect_fits "$language-ready"
  press "$language-ready" "$cancel"
  look_at "$language-question" "$question"
  photograph "$language-cancel"
  press_nth "$language-question" 1
  expect_eq "$language: exit code" "$(setup_exit)" 1223
  grep -qx 'cancelled on the pages: nothing installed' "$log" || fail "$language: the log says: $(cat "$log")"
  snapshot "$language-after"
  expect_as_before "$language-before" "$language-after"
done
echo "PASS [$label]"
