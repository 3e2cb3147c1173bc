#!/usr/bin/env python3
"""Checks kelpack's hand-kept documents against the program's own --help.

  doc_check.py manpage KELPACK PAGE         every command and option of --help is
                                            in the page, under its command, and
                                            the page names no option --help lacks
  doc_check.py completion KELPACK SCRIPT    the bash completion offers every
                                            command and option, and completes
                                            files, folders and values where they go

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


def main():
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
