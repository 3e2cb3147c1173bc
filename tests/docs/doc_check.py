#!/usr/bin/env python3
"""Checks kelpack's hand-kept documents against the program's own --help.

  doc_check.py manpage KELPACK PAGE         every command and option of --help is
                                            in the page, under its command, and
                                            the page names no option --help lacks
  doc_check.py completion KELPACK SCRIPT    the bash completion offers every
                                            command and option, and completes
                                            files, folders and values where they go
  doc_check.py docs KELPACK DOC...          every kelpack command a document shows
                                            in a shell block is in a block that is
                                            run, and every option it shows for a
                                            command (blocks, synopses, inline
                                            spans) is one that command's --help lists
  doc_check.py script DOC                   prints the document's examples as one
                                            shell script: its <!-- file: NAME -->
                                            blocks written, its <!-- run --> blocks
                                            run, in order

The commands and options come from running KELPACK --help for every command it
lists, so a new option is checked as soon as it exists. Each finding is one
line; the exit status is 1 when there is any.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

OPTION_LINE = re.compile(r"^  (-[^\s]+)")
COMMAND_LINE = re.compile(r"^  ([a-z][a-z-]*)\s")


def help_text(kelpack, command):
    run = subprocess.run([kelpack] + command + ["--help"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{' '.join([kelpack] + command)} --help exits {run.returncode}: {run.stderr}")
    return run.stdout


def parse_help(text):
    """The option names and the subcommands of one --help text."""
    options, commands, section = set(), [], None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            section = line.rstrip(":")
            continue
        if section == "Subcommands":
            match = COMMAND_LINE.match(line)
            if match:
                commands.append(match.group(1))
            continue
        match = OPTION_LINE.match(line)
        if match and section != "Positionals":
            options.update(name for name in match.group(1).split(",") if name.startswith("-"))
    return options, commands


def commands_of(kelpack):
    """{("archive", "create"): {"--id", ...}, (): {"--version", ...}, ...}"""
    table, todo = {}, [()]
    while todo:
        command = todo.pop(0)
        text = help_text(kelpack, list(command))
        options, subcommands = parse_help(text)
        lines = text.rstrip().splitlines()
        if "Examples:" not in lines or not re.match(r"^  .*\bkelpack ", lines[-1]):
            table.setdefault("__no_example__", []).append(command)
        table[command] = options
        todo.extend(command + (sub,) for sub in subcommands)
    return table


ROFF_OPTION = re.compile(r"\\-(?:\\-)?[A-Za-z0-9](?:[A-Za-z0-9]|\\-)*")


def page_items(page):
    """{command: set of options in the .TP/.TQ item lines of its part}."""
    items, command, take = {}, None, False
    for line in page.splitlines():
        if line.startswith(".SH "):
            command = () if line[4:].strip('"') == "OPTIONS" else None
            continue
        if line.startswith(".SS "):
            words = line[4:].strip().strip('"').split()
            command = tuple(words[1:]) if words and words[0] == "kelpack" else None
            continue
        if line.startswith((".TP", ".TQ")):
            take = True
            continue
        if take and command is not None:
            for token in ROFF_OPTION.findall(line):
                items.setdefault(command, set()).add(token.replace("\\-", "-"))
        take = False
        if command is not None:
            items.setdefault(command, set())
    return items


def check_manpage(kelpack, path):
    table = commands_of(kelpack)
    findings = [f"{' '.join(('kelpack',) + c)} --help ends without an example"
                for c in table.pop("__no_example__", [])]
    with open(path, encoding="utf-8") as f:
        items = page_items(f.read())
    for command, options in sorted(table.items()):
        name = " ".join(("kelpack",) + command)
        if command and command not in items and command != ("archive",):
            findings.append(f"{path}: no part '.SS \"{name}\"' for the command {name}")
            continue
        # --help is shown once, among the options of kelpack itself.
        for option in sorted(options - items.get(command, set()) - ({"-h", "--help"} if command else set())):
            findings.append(f"{path}: {name} takes {option}, which the page does not list under it")
        for option in sorted(items.get(command, set()) - options):
            findings.append(f"{path}: the page lists {option} under {name}, which takes no such option")
    for command in sorted(set(items) - set(table)):
        findings.append(f"{path}: a part for {' '.join(('kelpack',) + command)}, which is no command")
    return findings


def complete(script, words, folder):
    """COMPREPLY for the command line `words` (the last one being completed)."""
    line = " ".join(words)
    quoted = " ".join(shlex.quote(w) for w in words)
    program = (f'source "{script}"\n'
               f"COMP_WORDS=({quoted})\n"
               f"COMP_CWORD={len(words) - 1}\n"
               f"COMP_LINE={shlex.quote(line)}\nCOMP_POINT=${{#COMP_LINE}}\n"
               '_kelpack\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=folder,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr
    return set(w for w in run.stdout.splitlines() if w), run.stderr


def check_completion(kelpack, script):
    table = commands_of(kelpack)
    table.pop("__no_example__", None)
    findings = []
    with tempfile.TemporaryDirectory() as folder:
        for name in ("engine.dll", "package.toml", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "payload"))
        # Every command, and every option of each command.
        for command, options in table.items():
            subs = {c[-1] for c in table if len(c) == len(command) + 1 and c[:len(command)] == command}
            if subs:
                got, err = complete(script, ["kelpack", *command, ""], folder)
                if got is None or not subs <= got:
                    findings.append(f"kelpack {' '.join(command)} <TAB> offers {sorted(got or [])}, "
                                    f"not every command of {sorted(subs)} {err}")
            got, err = complete(script, ["kelpack", *command, "-"], folder)
            if got is None or not options <= got:
                findings.append(f"kelpack {' '.join(command)} -<TAB> lacks "
                                f"{sorted(options - (got or set()))} {err}")
            if got is not None and got - options:
                findings.append(f"kelpack {' '.join(command)} -<TAB> offers {sorted(got - options)}, "
                                "which --help does not list")
        # Values by kind: files, folders and fixed words where they go.
        cases = [
            (["kelpack", "build", "--engine", "eng"], {"engine.dll"}),
            (["kelpack", "build", "-o", "x.exe", "--engine", "engine.dll", "p"], {"payload", "package.toml"}),
            (["kelpack", "extract", "setup.exe", "-o", "p"], {"payload"}),
            (["kelpack", "archive", "list", "--section", ".kel"], {".kelstub", ".kelarch"}),
            (["kelpack", "build", "--execution-level", "as"], {"asInvoker"}),
            (["kelpack", "build", "--architecture", "x"], {"x86", "x64"}),
            (["kelpack", "archive", "extract", "--id", "7", "-o", "n"], {"notes.txt"}),
            (["kelpack", "tag", "--trailer", ""], set()),
            (["kelpack", "inspect", "no"], {"notes.txt"}),
            (["kelpack", "serve", "p"], {"payload"}),
            (["kelpack", "serve", "--port", ""], set()),
        ]
        for words, want in cases:
            got, err = complete(script, words, folder)
            if got != want:
                findings.append(f"{' '.join(words)}<TAB> offers {sorted(got or [])}, "
                                f"expected {sorted(want)} {err}")
    return findings


FENCE = re.compile(r"^(`{3,})\s*([A-Za-z0-9_-]*)\s*$")
MARKER = re.compile(r"^<!--\s*(run|file:\s*(\S+))\s*-->$")
SHELL_LANGUAGES = {"sh", "bash", "shell", "console"}
PROGRAM_NAMES = {"kelpack", "kelpack.exe"}


def blocks_of(text):
    """The document's fenced blocks as (language, marker, file name, first line
    number, lines), and the text outside them with each block's lines blanked,
    so that inline spans keep their line numbers."""
    blocks, prose, lines = [], [], text.splitlines()
    index, marker, name = 0, None, None
    while index < len(lines):
        line = lines[index]
        fence = FENCE.match(line)
        if not fence:
            prose.append(line)
            match = MARKER.match(line.strip())
            if match:
                marker, name = ("file", match.group(2)) if match.group(2) else ("run", None)
            elif line.strip():
                marker, name = None, None
            index += 1
            continue
        body, end = [], index + 1
        # A closing fence is as long as the opening one, or longer, and has no
        # language.
        while end < len(lines) and not (lines[end].startswith(fence.group(1))
                                        and not lines[end].strip("`").strip()):
            body.append(lines[end])
            end += 1
        blocks.append((fence.group(2).lower(), marker, name, index + 2, body))
        prose.extend([""] * (end - index + 1))
        index, marker, name = end + 1, None, None
    return blocks, "\n".join(prose)


def shell_commands(body, first_line):
    """(line number, words) of each simple command of a shell block, with line
    continuations joined; the words of a command end at a pipe, a list
    operator or a redirection."""
    commands, pending, start = [], "", first_line
    for number, line in enumerate(body, first_line):
        if not pending:
            start = number
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        pending += line
        try:
            lexer = shlex.shlex(pending, posix=True, punctuation_chars=";&|<>()")
            lexer.whitespace_split = True
            lexer.commenters = "#"
            words = list(lexer)
        except ValueError:
            words = pending.split()
        pending = ""
        command = []
        for word in words + [";"]:
            if word and set(word) <= set(";&|<>()"):
                if command:
                    commands.append((start, command))
                command = []
            else:
                command.append(word)
    return commands


def synopsis_words(text):
    """The words of a synopsis or an inline span: brackets, alternatives and
    values after '=' set apart, nothing taken for shell syntax but '||', '&&'
    and redirections, which end the command."""
    words = []
    for word in text.replace("\\\n", " ").split():
        if word in ("||", "&&", ">", "2>", "<", ";"):
            break
        for part in word.strip("[](),").split("|"):
            if part:
                words.append(part.strip("[](),"))
    return words


def program_start(words):
    """The index of the program's name in `words` after leading variable
    assignments, or None when the command is not kelpack."""
    index = 0
    while index < len(words) and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[index]):
        index += 1
    if index < len(words) and words[index] in PROGRAM_NAMES:
        return index
    return None


def check_command(table, words, where):
    """Findings for one kelpack command line: its subcommands exist, and each
    option it shows is listed by that command's --help."""
    command, index = (), 1
    while index < len(words) and command + (words[index],) in table:
        command += (words[index],)
        index += 1
    findings = []
    name = " ".join(("kelpack",) + command)
    subcommands = {c[-1] for c in table if len(c) == len(command) + 1 and c[:len(command)] == command}
    if (subcommands and index < len(words) and re.match(r"^[a-z][a-z-]*$", words[index])
            and not command):
        findings.append(f"{where}: {name} has no command {words[index]!r}")
    known = table.get(command, set()) | {"-h", "--help"}
    for word in words[index:]:
        option = word.split("=", 1)[0]
        if not re.match(r"^--?[A-Za-z][A-Za-z0-9-]*$", option) or option in known:
            continue
        findings.append(f"{where}: {name} shows {option}, which '{name} --help' does not list")
    return findings


INLINE_SPAN = re.compile(r"(?<!`)`([^`]+)`(?!`)")


def check_documents(kelpack, paths):
    table = commands_of(kelpack)
    table.pop("__no_example__", None)
    every_option = set().union(*table.values())
    findings = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            blocks, prose = blocks_of(f.read())
        for language, marker, _name, first, body in blocks:
            if marker == "run" and language not in SHELL_LANGUAGES:
                findings.append(f"{path}:{first - 1}: a block marked to run is not a shell block")
            if language in SHELL_LANGUAGES:
                for number, words in shell_commands(body, first):
                    start = program_start(words)
                    if start is None:
                        continue
                    if marker != "run":
                        findings.append(f"{path}:{number}: a kelpack command in a block that no test "
                                        "runs: mark the block <!-- run --> or show it as a text synopsis")
                    findings += check_command(table, words[start:], f"{path}:{number}")
            elif language == "text":
                for number, line in enumerate(body, first):
                    words = synopsis_words(line)
                    start = program_start(words)
                    if start is not None:
                        findings += check_command(table, words[start:], f"{path}:{number}")
        findings += check_links(path, prose)
        for match in INLINE_SPAN.finditer(prose):
            number = prose.count("\n", 0, match.start()) + 1
            words = synopsis_words(match.group(1))
            start = program_start(words)
            if start is not None:
                findings += check_command(table, words[start:], f"{path}:{number}")
            elif words and all(w.startswith("-") for w in words):
                # An option on its own, as prose names one: it must be kelpack's.
                for word in words:
                    option = word.split("=", 1)[0]
                    if (re.match(r"^--?[A-Za-z][A-Za-z0-9-]*$", option) and option not in every_option
                            and option not in ("-h", "--help")):
                        findings.append(f"{path}:{number}: {option} is no option of any kelpack command")
    return findings


LINK = re.compile(r"\]\(([^)\s]+)\)")


def heading_anchors(text):
    """The anchors a Markdown renderer gives the document's headings: lower
    case, punctuation dropped, spaces as hyphens."""
    _, prose = blocks_of(text)
    anchors = set()
    for line in prose.splitlines():
        match = re.match(r"^#{1,6}\s+(.*?)\s*$", line)
        if match:
            title = re.sub(r"[^\w\- ]", "", match.group(1).lower())
            anchors.add(title.replace(" ", "-"))
    return anchors


def check_links(path, prose):
    """A relative link names a file that exists, and an anchor a heading of it."""
    findings = []
    for match in LINK.finditer(prose):
        target = match.group(1)
        if re.match(r"^[a-z]+:", target):
            continue
        number = prose.count("\n", 0, match.start()) + 1
        name, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(linked):
            findings.append(f"{path}:{number}: the link {target} names no file")
        elif anchor and linked.endswith(".md"):
            with open(linked, encoding="utf-8") as f:
                if anchor not in heading_anchors(f.read()):
                    findings.append(f"{path}:{number}: the link {target} names no heading of {name or path}")
    return findings


def example_script(path):
    """The document's examples as one shell script, in the document's order."""
    with open(path, encoding="utf-8") as f:
        blocks, _ = blocks_of(f.read())
    parts = []
    for _language, marker, name, first, body in blocks:
        if marker == "file":
            parts.append(f"# {path}:{first}\ncat > {shlex.quote(name)} <<'KEL_DOCUMENT_EOF'\n"
                         + "\n".join(body) + "\nKEL_DOCUMENT_EOF")
        elif marker == "run":
            parts.append(f"# {path}:{first}\n" + "\n".join(body))
    return "\n".join(parts) + ("\n" if parts else "")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "script":
        for path in sys.argv[2:]:
            sys.stdout.write(example_script(path))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "docs":
        findings = check_documents(sys.argv[2], sys.argv[3:])
        for finding in findings:
            print(finding)
        print(f"docs: {len(findings)} findings in {len(sys.argv) - 3} documents")
        return 1 if findings else 0
    if len(sys.argv) != 4 or sys.argv[1] not in ("manpage", "completion"):
        sys.exit(__doc__)
    mode, kelpack, path = sys.argv[1:]
    findings = check_manpage(kelpack, path) if mode == "manpage" else check_completion(kelpack, path)
    for finding in findings:
        print(finding)
    print(f"{mode}: {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
