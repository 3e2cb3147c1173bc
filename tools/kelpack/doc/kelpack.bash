# bash completion for kelpack: commands, their options, files where a FILE
# goes and folders where a DIR goes. Kept by hand beside kelpack's --help; a
# test checks it offers every command and option that --help lists.

_kelpack_options() {
  case "$1" in
    "") echo "-h --help --version" ;;
    archive) echo "-h --help" ;;
    "archive create") echo "-h --help --id --dict --preset -q --quiet --no-progress" ;;
    "archive list" | "archive test")
      echo "-h --help --offset --section -q --quiet --no-progress" ;;
    "archive extract")
      echo "-h --help --offset --section --id -o --output -q --quiet --no-progress" ;;
    build)
      echo "-h --help -o --output --engine --loader --product-name --product-version" \
        "--arguments --special-build --company-name --email --web-site --legal-copyright" \
        "--product-code --comments --file-description --file-version --internal-name" \
        "--legal-trademarks --original-filename --private-build --icon --execution-level" \
        "--architecture --minimum-windows" \
        "--package-code --no-register --allow-downgrade --dict --preset --threads --block-size -q --quiet" \
        "--no-progress -v --verbose --sign-with" \
        "--payload --depfile --pages --license --run-program --run-arguments --string" ;;
    inspect | files) echo "-h --help --json" ;;
    verify) echo "-h --help --ca" ;;
    tag) echo "-h --help --trailer --utf16 --utf8-bom --ansi --plan --json" ;;
    serve) echo "-h --help --listen --port --tag-pattern --threads --timeout" ;;
    extract) echo "-h --help -o --output --force --threads" ;;
  esac
}

# The options that take a value: what kind of word goes after each.
_kelpack_value() {
  case "$1:$2" in
    *:--section) echo section ;;
    *:--execution-level) echo level ;;
    *:--architecture) echo architecture ;;
    extract:-o | extract:--output | build:--payload) echo dir ;;
    *:-o | *:--output | *:--engine | *:--loader | *:--icon | build:--depfile | build:--license | \
      verify:--ca) echo file ;;
    "archive create:--id") echo entry ;;
    *:--id | *:--offset | *:--dict | *:--preset | *:--trailer | *:--package-code | \
      *:--product-code | *:--product-* | *:--file-* | *:--arguments | *:--special-build | \
      *:--company-name | *:--email | *:--web-site | *:--legal-* | *:--comments | \
      *:--internal-name | *:--original-filename | *:--private-build | *:--sign-with | *:--minimum-windows | \
      build:--pages | build:--run-program | build:--run-arguments | build:--string | \
      build:--threads | build:--block-size | extract:--threads | \
      serve:--listen | serve:--port | serve:--tag-pattern | serve:--threads | serve:--timeout) echo text ;;
  esac
}

_kelpack() {
  local cur prev command="" i word
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev=""
  [ "$COMP_CWORD" -gt 0 ] && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  COMPREPLY=()

  # The command so far: the first word that is not an option, and archive's
  # own command after it. A value of an option is skipped with the option.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if [ -n "$(_kelpack_value "$command" "$word")" ]; then
      ((i++))
      continue
    fi
    case "$word" in
      -*) ;;
      *)
        if [ -z "$command" ]; then
          command="$word"
        elif [ "$command" = archive ]; then
          command="archive $word"
        fi
        ;;
    esac
  done

  case "$(_kelpack_value "$command" "$prev")" in
    section) mapfile -t COMPREPLY < <(compgen -W ".kelstub .kelarch" -- "$cur"); return ;;
    level)
      mapfile -t COMPREPLY < <(compgen -W "requireAdministrator highestAvailable asInvoker" -- "$cur")
      return ;;
    architecture) mapfile -t COMPREPLY < <(compgen -W "x86 x64 arm64" -- "$cur"); return ;;
    dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    file) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); compopt -o filenames 2>/dev/null; return ;;
    entry | text) return ;;
  esac

  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_kelpack_options "$command")" -- "$cur")
    return
  fi
  case "$command" in
    "") mapfile -t COMPREPLY < <(compgen -W "archive build inspect verify tag files extract serve" -- "$cur") ;;
    archive) mapfile -t COMPREPLY < <(compgen -W "create list extract test" -- "$cur") ;;
    build)
      # The payload folder, or a project file.
      mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.toml' -- "$cur")
      compopt -o filenames 2>/dev/null ;;
    serve) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); compopt -o filenames 2>/dev/null ;;
    *) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); compopt -o filenames 2>/dev/null ;;
  esac
}

complete -F _kelpack kelpack kelpack.exe
