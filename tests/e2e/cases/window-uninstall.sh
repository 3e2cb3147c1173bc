#!/usr/bin/env bash
# The uninstaller as the list of installed programs starts it: it asks
# "Remove <product>?" first, and No ends with 1223 and nothing removed;
# Yes hands over to its copy, which shows the files going in the setup's
# progress style and ends on a page that says how many were removed and
# names the file the user changed, which stays. In German, with the
# package's own text for the question, a file another program holds makes
# the last page say what could not be removed and why; a /passive run once
# it is released asks nothing and finishes the removal. The question and
# the longest last page in every language of the table fit their window.
# shellcheck source=../window.sh
source "$(dirname "$0")/../window.sh"

code='{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F54}'
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
remove_product='Kel Remove Demo'
remove_title="$remove_product Uninstall"
remove_target_windows='C:\kel-window\remove\app'
remove_target=$(to_unix "$remove_target_windows")
uninstaller_windows="$remove_target_windows\\uninstall.exe"
log=$work/uninstall.log

# Enough files for the progress page to stand for a while: each is looked
# at and deleted on its own.
remove_dir=$work/remove-package
mkdir -p "$remove_dir/payload"
for d in $(seq 1 20); do
  mkdir -p "$remove_dir/payload/data$d"
  for f in $(seq 1 100); do echo "file $f of folder $d" > "$remove_dir/payload/data$d/f$f.txt"; done
done
echo "notes as installed" > "$remove_dir/payload/keep.txt"
echo "a file a program keeps open" > "$remove_dir/payload/held.bin"
remove_setup=$remove_dir/setup.exe
"$kelpack" build -o "$remove_setup" --engine "$engine" --loader "$loader" --preset 0 --product-code "$code" \
  --product-name "$remove_product" --product-version 3.1 \
  --string "de.uninstall-ask-heading=$remove_product wirklich entfernen?" \
  "$remove_dir/payload" > "$work/remove-kelpack.out" 2>&1 || fail "kelpack build: $(cat "$work/remove-kelpack.out")"

install_product() {
  "$wine_run" "$remove_setup" /quiet "/target:$remove_target_windows" "/log:$(to_windows "$work/install.log")" \
    > /dev/null 2>&1 || fail "the installation failed: $(cat "$work/install.log")"
  [ -f "$remove_target/uninstall.exe" ] || fail "no uninstaller was installed"
}
registered() { wine_reg query "$key" > /dev/null 2>&1; }
listing() { (cd "$remove_target" && find . -printf '%p %s\n' | sort && find . -type f -exec sha256sum {} + | sort); }

# start_uninstall LOCALE [OPTIONS...]: the registered UninstallString in
# the user's language, through the probe. Straight into a file, not through
# a pipe: the copy that the uninstaller starts inherits its output and
# outlives it.
start_uninstall() {
  local language=$1
  shift
  rm -f "$log"
  LC_ALL=$language "$wine_run" "$probe" run "\"$uninstaller_windows\" /uninstall /log:$(to_windows "$log") $*" \
    > "$work/run.out" &
  run_pid=$!
  children+=("$run_pid")
}
uninstall_exit() { setup_exit | tr -d '\r'; }
# The copy's result closes the log, after its starter's.
wait_for_copy() {
  for _ in $(seq 1 1800); do [ "$(grep -c '^result: ' "$log" 2> /dev/null)" -ge 2 ] && return; sleep 0.1; done
  fail "the uninstaller's copy never ended: $(cat "$log")"
}

wine_reg delete "$key" /f > /dev/null 2>&1 || true
rm -rf "$(dirname "$remove_target")"
install_product

# No: nothing removed, no copy made.
listing > "$work/before.list"
start_uninstall en_US.UTF-8
wait_page en-ask "$remove_title" "^text Remove $remove_product\\?\$"
photograph uninstall-en-ask
expect_fits en-ask
grep -qE '^button [0-9 ]+ 1 &Yes$' "$work/en-ask.window" && grep -qE '^button [0-9 ]+ 1 &No$' "$work/en-ask.window" ||
  fail "the question offers no Yes and No: $(cat "$work/en-ask.window")"
grep -qF "$remove_target_windows" "$work/en-ask.window" || fail "the question names no folder: $(cat "$work/en-ask.window")"
press en-ask '&No'
expect_eq "No: exit code" "$(uninstall_exit)" 1223
grep -qx "the user chose not to remove $code: nothing removed" "$log" || fail "No is not logged: $(cat "$log")"
! grep -q 'uninstalling from a copy' "$log" || fail "No made a copy: $(cat "$log")"
listing > "$work/after-no.list"
cmp -s "$work/before.list" "$work/after-no.list" || fail "No changed files: $(diff "$work/before.list" "$work/after-no.list")"
registered || fail "No removed the registration"

# Yes, with a file the user changed: it stays, and the last page names it.
echo "the user's own notes" >> "$remove_target/keep.txt"
start_uninstall en_US.UTF-8
wait_page en-ask-again "$remove_title" "^text Remove $remove_product\\?\$"
press en-ask-again '&Yes'
expect_eq "Yes: exit code" "$(uninstall_exit)" 0
look_at en-progress "$remove_title" 1
photograph uninstall-en-progress
grep -qx "text Removing $remove_product 3.1" "$work/en-progress.window" ||
  fail "the progress page says: $(cat "$work/en-progress.window")"
grep -q '^bar ' "$work/en-progress.window" || fail "no bar: $(cat "$work/en-progress.window")"
grep -qE '^button [0-9 ]+ 0 Cancel$' "$work/en-progress.window" ||
  fail "no greyed Cancel during the removal: $(cat "$work/en-progress.window")"
expect_fits en-progress
wait_page en-finish "$remove_title" "^text $remove_product is removed\$" 180
photograph uninstall-en-finish
expect_fits en-finish
grep -qE "^text 2002 files of $remove_product were removed from your computer\\." "$work/en-finish.window" ||
  fail "the last page does not count what was removed: $(cat "$work/en-finish.window")"
grep -qF "keep.txt (changed since it was installed)" "$work/en-finish.window" ||
  fail "the last page does not name the changed file: $(cat "$work/en-finish.window")"
press en-finish '&Finish'
wait_for_copy
grep -c '^result: 0$' "$log" | grep -qx 2 || fail "the removal failed: $(cat "$log")"
expect_eq "what stayed" "$(cd "$remove_target" && find . -mindepth 1 | sort | xargs)" "./keep.txt"
! registered || fail "the registration stayed"

# German, the package's own question, and a file held open: the files are
# looked at before anything is removed, so the removal stops at once and the
# last page says it is not complete, names the file and why; the files, the
# list and the registration stay for a later run.
rm -rf "$(dirname "$remove_target")"
install_product
"$wine_run" "$probe" hold "$(to_windows "$remove_target/held.bin")" "$(to_windows "$release")" > "$work/hold.out" &
hold_pid=$!
children+=("$hold_pid")
for _ in $(seq 1 1200); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.1; done
grep -q held "$work/hold.out" || fail "the file could not be held: $(cat "$work/hold.out")"
de_title="$remove_product deinstallieren"
start_uninstall de_DE.UTF-8
wait_page de-ask "$de_title" "^text $remove_product wirklich entfernen\\?\$"
photograph uninstall-de-ask
expect_fits de-ask
press de-ask '&Ja'
expect_eq "Ja: exit code" "$(uninstall_exit)" 0
wait_page de-finish "$de_title" "^text $remove_product wurde nicht vollständig entfernt\$" 180
photograph uninstall-de-finish
expect_fits de-finish
grep -qF "$remove_target_windows\\held.bin" "$work/de-finish.window" && grep -qF '(Fehler 32)' "$work/de-finish.window" ||
  fail "the last page does not name the held file and the cause: $(cat "$work/de-finish.window")"
press de-finish '&Fertig stellen'
wait_for_copy
grep -qx 'result: 32' "$log" || fail "the copy's result: $(grep '^result' "$log")"
registered || fail "the registration went though a file stayed"
[ -f "$remove_target/held.bin" ] && [ -f "$remove_target/uninstall.kel" ] || fail "the held file or the list went"
touch "$release"
wait "$hold_pid" || fail "the holder failed"

# Released, /passive: no question, the progress only, and the rest goes.
start_uninstall en_US.UTF-8 /passive
expect_eq "/passive: exit code" "$(uninstall_exit)" 0
wait_for_copy
! grep -q 'the user chose' "$log" || fail "/passive asked: $(cat "$log")"
grep -qx 'window: made, in language en' "$log" || fail "/passive showed no progress: $(grep '^window' "$log")"
grep -c '^result: 0$' "$log" | grep -qx 2 || fail "the /passive removal failed: $(cat "$log")"
[ ! -e "$remove_target" ] || fail "the /passive removal left: $(find "$remove_target")"
! registered || fail "the registration stayed after /passive"

# Every language of the table: the question, then the last page of a
# removal stopped by a held file, each fitting its window. The held file
# keeps the product registered from one language to the next.
install_product
echo "the user's own notes" >> "$remove_target/keep.txt"
rm -f "$release" "$work/hold.out"
"$wine_run" "$probe" hold "$(to_windows "$remove_target/held.bin")" "$(to_windows "$release")" > "$work/hold.out" &
hold_pid=$!
children+=("$hold_pid")
for _ in $(seq 1 1200); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.1; done
grep -q held "$work/hold.out" || fail "the file could not be held again: $(cat "$work/hold.out")"
languages=(
  "fr_FR|Désinstallation de $remove_product|Supprimer $remove_product ?|&Oui|$remove_product n'a pas été entièrement supprimé|&Terminer"
  "es_ES|Desinstalación de $remove_product|¿Quitar $remove_product?|&Sí|$remove_product no se quitó por completo|&Finalizar"
  "ja_JP|$remove_product のアンインストール|$remove_product を削除しますか?|はい(&Y)|$remove_product を完全には削除できませんでした|完了(&F)"
)
for entry in "${languages[@]}"; do
  IFS='|' read -r language shown heading yes failed finish <<< "$entry"
  heading_re=$(sed 's/[][()*.^$+?{}|\\]/\\&/g' <<< "$heading")
  failed_re=$(sed 's/[][()*.^$+?{}|\\]/\\&/g' <<< "$failed")
  start_uninstall "$language.UTF-8"
  wait_page "$language-ask" "$shown" "^text $heading_re\$"
  photograph "uninstall-$language-ask"
  expect_fits "$language-ask"
  press "$language-ask" "$yes"
  expect_eq "$language: exit code" "$(uninstall_exit)" 0
  wait_page "$language-finish" "$shown" "^text $failed_re\$" 180
  photograph "uninstall-$language-finish"
  expect_fits "$language-finish"
  grep -qF 'held.bin' "$work/$language-finish.window" ||
    fail "$language: the last page does not name the held file: $(cat "$work/$language-finish.window")"
  press "$language-finish" "$finish"
  wait_for_copy
done
touch "$release"
wait "$hold_pid" || fail "the holder failed"
"$wine_run" "$remove_target/uninstall.exe" /uninstall /quiet "/log:$(to_windows "$log")" > /dev/null 2>&1 ||
  fail "the quiet uninstall failed"
rm -rf "$remove_dir"  # 2,000 files; the screenshots stay
echo "PASS [$label]"
