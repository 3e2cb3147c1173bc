#!/usr/bin/env python3
"""Checks that read the source tree.

  check_sources.py layers ROOT        every #include "..." follows the layer order
  check_sources.py result-names ROOT  ResultName names every code the product returns
  check_sources.py code-values ROOT WINERROR_H
                                      the host's codes have the values of Windows' header
  check_sources.py commands ROOT      scripts/bootstrap lists every command the tests call
  check_sources.py self-test          each check catches what it is meant to

Each finding is one line naming the file, the line, what was found and the
rule it breaks; the exit status is 1 when there is any.
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".c", ".cc", ".cpp", ".rc")

# ---- Layers -------------------------------------------------------------------

ORDER = "platform -> common -> archive, pe, cmdline -> loader, engine, sdk, version-host -> tools"

# Module: rank and the path prefixes of its files (relative to the root, '/'
# separated). A file belongs to the module of the longest prefix it starts
# with. A module may include its own files and every module of a lower rank;
# a peer of its own rank only along an edge in EDGES.
MODULES = {
    "platform": (0, ["platform/"]),
    "common": (1, ["common/"]),
    "archive": (2, ["archive/"]),
    "pe": (2, ["pe/"]),
    "pe-writer": (2, ["pe/include/kel/pe_writer.h", "pe/src/writer_"]),
    "cmdline": (2, ["cmdline/"]),
    # The host's stand-in for version.dll reads images with pe/'s reader, as
    # the system's version.dll stands on the system's image loader. Nothing
    # includes it: its calls are declared by the platform's own header.
    "version-host": (3, ["version-host/"]),
    "loader": (3, ["loader/", "resources/"]),
    "engine": (3, ["engine/"]),
    # What every engine does with its setup (the command line, the held
    # setup, its payload): the sample engine's and the SDK's, never the
    # Loader's.
    "engine-shared": (3, ["engine/shared/"]),
    # The default engine's installation, offered to the SDK's engines.
    "engine-transaction": (3, ["engine/src/payload_transaction.h"]),
    "sdk": (3, ["sdk/"]),
    "tools": (4, ["tools/"]),
    # Tests, benchmarks and examples may include anything.
    "tests": (5, ["tests/", "bench/", "examples/", "tools/kelpack/tests/"]),
}
UNRESTRICTED = {"tests"}

# Includes between peers of one rank: (includer, included).
EDGES = {
    ("pe-writer", "pe"),
    # kelpack's tag and inspect find the trailer with the Loader's own locator.
    ("pe-writer", "cmdline"),
    # Both engines stand on the shared part; the SDK sees nothing else of the
    # sample engine.
    ("engine", "engine-shared"),
    ("sdk", "engine-shared"),
    # ... and on the default engine's installation, through its one header.
    ("engine", "engine-transaction"),
    ("sdk", "engine-transaction"),
}

LAYER_FOLDERS = ["platform", "common", "archive", "pe", "cmdline", "version-host", "loader",
                 "resources", "engine", "sdk", "tools", "tests", "bench", "examples"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def source_files(root, folders):
    """Paths relative to root, '/' separated, of every source file in `folders`."""
    found = []
    for folder in folders:
        top = os.path.join(root, folder)
        for directory, subfolders, files in os.walk(top):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/"))
    return found


def module_of(path):
    best, best_length = None, -1
    for name, (_, prefixes) in MODULES.items():
        for prefix in prefixes:
            if path.startswith(prefix) and len(prefix) > best_length:
                best, best_length = name, len(prefix)
    return best


def resolve(include, includer, files):
    """The file an include names: beside the includer, else the one file of the
    tree whose path ends with it (an include folder such as */include/)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), include)).replace(os.sep, "/")
    if beside in files:
        return [beside]
    return [f for f in files if f == include or f.endswith("/" + include)]


def check_layers(root):
    files = source_files(root, LAYER_FOLDERS)
    known = set(files)
    findings = []
    edges = 0
    for path in files:
        mine = module_of(path)
        if mine is None:
            findings.append(f"{path}: belongs to no module of the layer table in {__file__}")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            include = match.group(1)
            where = f'{path}:{number}: #include "{include}"'
            targets = resolve(include, path, known)
            if len(targets) != 1:
                what = "names no file of the tree" if not targets else "is ambiguous: " + ", ".join(targets)
                findings.append(f"{where} {what}; include it by a path that names one file")
                continue
            target = targets[0]
            theirs = module_of(target)
            edges += 1
            if theirs is None or theirs == mine or mine in UNRESTRICTED:
                continue
            my_rank, their_rank = MODULES[mine][0], MODULES[theirs][0]
            if their_rank < my_rank or (mine, theirs) in EDGES:
                continue
            if their_rank > my_rank:
                rule = f"{mine} may not include {theirs}, which is above it ({ORDER})"
            else:
                rule = (f"{mine} and {theirs} are peers; a peer may be included only along an "
                        f"edge declared in EDGES of {os.path.basename(__file__)}")
            findings.append(f"{where} ({target}) runs against the layer order: {rule}")
    return findings, f"layers: {len(files)} files, {edges} includes checked against {ORDER}"


# ---- Result names ---------------------------------------------------------------

PRODUCT_FOLDERS = ["platform", "common", "archive", "pe", "cmdline", "version-host", "loader", "engine",
                   "sdk", "tools"]
NOT_PRODUCT = ("tools/kelpack/tests/",)
RESULT_NAMES = "common/src/results.cpp"

CODE = re.compile(r"\bERROR_[A-Z0-9_]+\b")
DEFINES_CODE = re.compile(r"^\s*#\s*define\s+ERROR_")
CODE_HOMES = ("platform/include/kel/win32_posix.h", "platform/include/kel/platform.h")
NAMED = re.compile(r"KEL_NAME\((ERROR_[A-Z0-9_]+)\)")
COMPARED_BEFORE = re.compile(r"(==|!=|\bcase)\s*$")
COMPARED_AFTER = re.compile(r"^\s*(==|!=)")


def code_only(text):
    """`text` with comments, string and character literals blanked out and
    preprocessor directives dropped; line breaks are kept, so numbers hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            i += 1
            while i < n and text[i] != c and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            i += 1
            out.append(" ")
        else:
            out.append(c)
            i += 1
    lines = "".join(out).split("\n")
    return "\n".join("" if line.lstrip().startswith("#") else line for line in lines)


def check_result_names(root):
    with open(os.path.join(root, RESULT_NAMES), encoding="utf-8") as f:
        named = set(NAMED.findall(f.read()))
    findings = []
    seen = set()
    files = [p for p in source_files(root, PRODUCT_FOLDERS)
             if p != RESULT_NAMES and not p.startswith(NOT_PRODUCT)]
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path not in CODE_HOMES:
            for number, line in enumerate(text.split("\n"), 1):
                if DEFINES_CODE.match(line):
                    findings.append(f"{path}:{number}: defines a result code; codes have one home, "
                                    f"{' or '.join(CODE_HOMES)}")
        lines = code_only(text).split("\n")
        for number, line in enumerate(lines, 1):
            for match in CODE.finditer(line):
                code = match.group(0)
                if COMPARED_BEFORE.search(line[:match.start()]) or COMPARED_AFTER.match(line[match.end():]):
                    continue
                seen.add(code)
                if code not in named:
                    findings.append(f"{path}:{number}: {code} is returned or passed on, but ResultName "
                                    f"({RESULT_NAMES}) has no name for it")
    return findings, (f"result-names: {len(seen)} codes returned by {len(files)} files, "
                      f"each named by ResultName")


# ---- Code values ----------------------------------------------------------------

HOST_CODES = "platform/include/kel/win32_posix.h"
HOST_DEFINE = re.compile(r"^#define ((?:ERROR|NO)_[A-Z0-9_]+) (\d+)u?\s*$")
WINDOWS_DEFINE = re.compile(r"^#define ((?:ERROR|NO)_[A-Z0-9_]+) (?:__MSABI_LONG\()?(\d+)L?\)?\s*$")


def check_code_values(root, winerror):
    with open(winerror, encoding="utf-8", errors="replace") as f:
        windows = dict(m.groups() for m in map(WINDOWS_DEFINE.match, f) if m)
    findings = []
    count = 0
    with open(os.path.join(root, HOST_CODES), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = HOST_DEFINE.match(line)
            if not match:
                continue
            count += 1
            code, value = match.groups()
            where = f"{HOST_CODES}:{number}: {code}"
            if code not in windows:
                findings.append(f"{where} is not in {winerror}: define it in kel/platform.h for both builds")
            elif int(windows[code]) != int(value):
                findings.append(f"{where} is {value} on the host but {windows[code]} in {winerror}")
    return findings, f"code-values: the host's {count} codes have Windows' values"


# ---- Commands the tests call ----------------------------------------------------

# What a minimal Debian (debootstrap's minbase: the packages of priority
# "required") has before scripts/bootstrap runs, so the set-up need not list it.
BASE_COMMANDS = set("""
    awk basename bash cat chmod cmp comm cp cut date dd df diff dirname du echo env expr false find
    flock fold getopt grep gunzip gzip head hostname id install join kill ln ls md5sum mkdir mktemp
    mv nl nproc od paste perl printf readlink realpath rev rm rmdir sed seq setsid sh sha1sum
    sha256sum shuf sleep sort split stat tac tail tar tee test timeout touch tr true truncate
    uname uniq wc which whoami xargs yes zcat dpkg dpkg-deb dpkg-query dpkg-split base64 cksum
""".split())
SHELL_WORDS = set("""
    if then else elif fi for while until do done case esac in function select time ! [[ ]] { }
    . : [ alias bg break builtin cd command continue declare eval exec exit export fg getopts hash
    local mapfile pushd popd pwd read readarray readonly return set shift shopt source trap type
    typeset ulimit umask unalias unset wait printf echo test true false kill
""".split())
# Words after which the next word is the command that runs.
WRAPPERS = {"exec", "env", "nohup", "setsid", "timeout", "sudo", "xargs", "time", "builtin"}
BOOTSTRAP = "scripts/bootstrap"
# Where the programs that tests run live: the scripts CTest runs, the test
# programs' sources, and the commands they run in turn (scripts/).
CALLER_FOLDERS = ["tests", "tools/kelpack/tests", "bench", "scripts"]
# The set-up itself, and this file, whose self-test holds calls as data.
NOT_CALLERS = (BOOTSTRAP, "tests/unit/sources/check_sources.py")

ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")
RUNNER_FUNCTION = re.compile(r'^\s*([\w-]+)\s*\(\)\s*\{\s*"\$@"', re.M)
FUNCTION = re.compile(r"^\s*(?:function\s+)?([\w-]+)\s*\(\)", re.M)
CHECKED_LOOP = re.compile(r'\bfor\s+(\w+)\s+in\s+([^;\n]+);\s*do\s+command\s+-v\s+"?\$\{?(\w+)')
HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_]\w*)\1")


def shell_commands(text, runners=()):
    """(line, word) for each command word of the shell `text`: the first word
    of each simple command that is not an assignment, a variable, a path or a
    word of the shell itself, and the name that `command -v` asks for. A
    heuristic lexer: quotes, $( ), here-documents (skipped), [[ ]] and case
    patterns are understood; what a variable holds is not."""
    found = []
    i, n, line = 0, len(text), 1
    at_command = True      # the next word starts a simple command
    after = None           # the word before, when it means something for this one
    depth_case = []        # per open case: True while its patterns are being read
    in_test = False        # inside [[ ]]
    pending_heredocs = []
    stack = []             # open $( ) and ( ), for the ) that closes them

    def closing(start):
        """The index after the ) that closes the ( at `start`, quotes respected."""
        j, level, quote = start, 0, None
        while j < n:
            c = text[j]
            if quote:
                if c == "\\" and quote == '"':
                    j += 1
                elif c == quote:
                    quote = None
            elif c in "'\"":
                quote = c
            elif c == "(":
                level += 1
            elif c == ")":
                level -= 1
                if level == 0:
                    return j + 1
            j += 1
        return n

    def word_at(start):
        j, quote, parens = start, None, 0
        while j < n:
            c = text[j]
            if quote:
                if c == "\\" and quote == '"':
                    j += 2
                    continue
                if c == quote:
                    quote = None
                j += 1
                continue
            if c in "'\"":
                quote = c
            elif c == "\\":
                j += 1
            elif text.startswith("$(", j) or text.startswith("${", j):
                # A substitution inside a word: part of the word, lexed on its own below.
                close = "}" if text[j + 1] == "{" else ")"
                level, k = 0, j + 1
                while k < n:
                    if text[k] in "({":
                        level += 1
                    elif text[k] in ")}":
                        level -= 1
                        if level == 0:
                            break
                    k += 1
                if close == ")":
                    sub = text[j + 2:k]
                    if not sub.startswith("("):
                        for at, w in shell_commands(sub, runners):
                            found.append((line + text.count("\n", start, j) + at - 1, w))
                j = k
            elif c in " \t\n;&|<>()" and parens == 0:
                break
            j += 1
        return j

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            for quoted, tag in pending_heredocs:
                end = text.find("\n" + tag + "\n", i - 1)
                body_end = n if end < 0 else end + 1
                line += text.count("\n", i, body_end + len(tag) + 1)
                i = min(n, body_end + len(tag) + 1)
            pending_heredocs = []
            if not in_test:
                at_command, after = True, None
            continue
        if c in " \t":
            i += 1
            continue
        if c == "\\" and text.startswith("\\\n", i):
            line += 1
            i += 2
            continue
        if c == "#" :
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("<<", i) and not text.startswith("<<<", i):
            match = HEREDOC.match(text, i)
            if match:
                pending_heredocs.append((match.group(1), match.group(2)))
                i = match.end()
                continue
        if text.startswith(";;", i) or text.startswith(";&", i):
            if depth_case:
                depth_case[-1] = True
            at_command, after = True, None
            i += 2
            continue
        if c in ";&|":
            i += 2 if text.startswith(("&&", "||"), i) else 1
            if not in_test:
                at_command, after = True, None
            continue
        if text.startswith("((", i):
            # Arithmetic: no command inside.
            end = text.find("))", i)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "(":
            i += 1
            if depth_case and depth_case[-1]:
                continue
            stack.append("(")
            at_command, after = True, None
            continue
        if c == ")":
            i += 1
            if depth_case and depth_case[-1]:
                depth_case[-1] = False
                at_command, after = True, None
            elif stack:
                stack.pop()
            continue
        if c in "<>":
            i += 1
            while i < n and text[i] in "<>&":
                i += 1
            # The redirection's target is no command.
            while i < n and text[i] in " \t":
                i += 1
            end = word_at(i)
            line += text.count("\n", i, end)
            i = end
            continue
        end = word_at(i)
        word = text[i:end]
        line += text.count("\n", i, end)
        i = end
        if ASSIGNMENT.match(word) and word.endswith("=") and text.startswith("(", i):
            # An array's words are data.
            close = closing(i)
            line += text.count("\n", i, close)
            i = close
            continue
        if depth_case and depth_case[-1]:
            if word == "esac":
                depth_case.pop()
            continue
        if word == "]]":
            in_test = False
            continue
        if in_test:
            continue
        if after == "command-v":
            if re.fullmatch(r"[\w.+-]+", word):
                found.append((line, word))
            after = None
            continue
        if after == "case":
            if word == "in":
                depth_case.append(True)
                after = None
            continue
        if not at_command:
            continue
        if after == "command" and word == "-v":
            after = "command-v"
            continue
        if ASSIGNMENT.match(word) or (after in WRAPPERS and word.startswith("-")):
            continue
        if after == "timeout" and re.fullmatch(r"[\d.]+[smhd]?", word):
            continue
        if word == "[[":
            in_test = True
            continue
        if word == "case":
            after = "case"
            continue
        if word == "esac" and depth_case:
            depth_case.pop()
            continue
        if word in ("command", "exec") or word in WRAPPERS or word in runners:
            after = word
            continue
        if word in SHELL_WORDS:
            after = None
            at_command = word in ("if", "then", "else", "elif", "do", "while", "until", "!", "{", "time")
            if word == "for":
                at_command = False
            continue
        at_command, after = False, None
        if re.fullmatch(r"[A-Za-z_][\w.+-]*", word):
            found.append((line, word))
    return found


def shell_file_commands(text, functions=(), runners=()):
    """shell_commands of a script, less the calls of `functions` and with the
    words after `runners` (the shell functions of every script, as one may
    source another, and those that run their arguments), and the names that
    a `for NAME in ...; do command -v "$NAME"` loop checks."""
    runners = set(runners) | set(RUNNER_FUNCTION.findall(text))
    functions = set(functions) | set(FUNCTION.findall(text))
    found = [(at, w) for at, w in shell_commands(text, runners) if w not in functions]
    for match in CHECKED_LOOP.finditer(text):
        # Only a literal list names commands; one that a substitution makes is data.
        if match.group(1) == match.group(3) and not re.search(r"[$`'\"]", match.group(2)):
            at = text.count("\n", 0, match.start()) + 1
            found += [(at, w) for w in match.group(2).split() if re.fullmatch(r"[\w.+-]+", w)]
    return found


CPP_STRING = re.compile(r'"((?:\\.|[^"\\])*)"')
CPP_SHELL_CALL = re.compile(r"\b(?:std::)?(?:system|popen)\s*\(")
CPP_COMMAND_V = re.compile(r'"command -v ([\w.+-]+)')


def cpp_commands(text):
    """Command words of the literal shell text that C++ hands to system() or
    popen(): the literals of the argument joined, every other expression in it
    standing for one word."""
    found = []
    for match in CPP_SHELL_CALL.finditer(text):
        j, level = match.end(), 1
        while j < len(text) and level:
            level += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
        argument = text[match.end():j - 1]
        shell, last = [], 0
        for literal in CPP_STRING.finditer(argument):
            if re.search(r"[\w)\]]", argument[last:literal.start()].replace("std::string", "")):
                shell.append("$X")
            shell.append(literal.group(1).encode().decode("unicode_escape"))
            last = literal.end()
        at = text.count("\n", 0, match.start())
        found += [(at + line, w) for line, w in shell_commands("".join(shell))]
    for match in CPP_COMMAND_V.finditer(text):
        found.append((text.count("\n", 0, match.start()) + 1, match.group(1)))
    return found


PY_CALL = re.compile(r'\bsubprocess\.\w+\(\s*\[\s*"([^"]+)"')
PY_WHICH = re.compile(r'\bshutil\.which\(\s*"([^"]+)"')
PY_IMPORT = re.compile(r"^\s*(?:import|from)\s+(\w+)", re.M)


def python_commands(text):
    found = []
    for pattern in (PY_CALL, PY_WHICH):
        for match in pattern.finditer(text):
            found.append((text.count("\n", 0, match.start()) + 1, match.group(1)))
    return found


SHARED_PY = "tests/support"


def python_imports(text, path, root):
    here = os.path.dirname(os.path.join(root, path))
    found = []
    for match in PY_IMPORT.finditer(text):
        module = match.group(1)
        # The project's own: beside the file, or shared by tests and benchmarks.
        if module in sys.stdlib_module_names or any(
                os.path.exists(os.path.join(folder, module + ".py"))
                for folder in (here, os.path.join(root, SHARED_PY))):
            continue
        found.append((text.count("\n", 0, match.start()) + 1, module))
    return found


CMAKE_CALL = re.compile(r"\b(?:execute_process\s*\(\s*COMMAND|add_test\s*\(\s*NAME\s+\S+\s+COMMAND"
                        r"|find_program\s*\(\s*\w+(?:\s+NAMES)?)\s+\"?([A-Za-z_][\w.+-]*)")


def cmake_commands(text):
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in CMAKE_CALL.finditer(text)]


def bootstrap_list(text, name):
    """The words of the bash array `name=( ... )` in scripts/bootstrap, None
    if it has none."""
    match = re.search(r"^" + re.escape(name) + r"=\(", text, re.M)
    if not match:
        return None
    words = []
    for line in text[match.end():].splitlines():
        code = line.split("#", 1)[0]
        words += code.split(")", 1)[0].split()
        if ")" in code:
            return set(words)
    return None


def caller_kind(path, text):
    if path.endswith((".sh", ".bash")) or re.match(r"#!.*\b(ba)?sh\b", text):
        return "shell"
    if path.endswith((".py", ".py.in")) or re.match(r"#!.*python", text):
        return "python"
    if path.endswith(".cmake") or os.path.basename(path) == "CMakeLists.txt":
        return "cmake"
    if path.endswith((".cpp", ".cc", ".h")):
        return "cpp"
    return None


def check_commands(root):
    with open(os.path.join(root, BOOTSTRAP), encoding="utf-8") as f:
        bootstrap = f.read()
    listed = bootstrap_list(bootstrap, "commands")
    modules = bootstrap_list(bootstrap, "python_modules")
    if listed is None or modules is None:
        return [f"{BOOTSTRAP}: has no commands=( ) or python_modules=( ) list"], "commands: no lists"
    callers = []
    for folder in CALLER_FOLDERS:
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders.sort()
            for name in sorted(files):
                path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                if path in NOT_CALLERS:
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                kind = caller_kind(path, text)
                if kind is not None:
                    callers.append((path, kind, text))
    functions, runners = set(), set()
    for _, kind, text in callers:
        if kind == "shell":
            functions |= set(FUNCTION.findall(text))
            runners |= set(RUNNER_FUNCTION.findall(text))
    findings = []
    seen = set()
    for path, kind, text in callers:
        if kind == "shell":
            calls = shell_file_commands(text, functions, runners)
        else:
            calls = {"python": python_commands, "cmake": cmake_commands, "cpp": cpp_commands}[kind](text)
        for number, word in sorted(set(calls)):
            seen.add(word)
            if word not in BASE_COMMANDS and word not in listed:
                findings.append(f"{path}:{number}: calls {word}, which {BOOTSTRAP} does not "
                                f"list in commands (install its package there and list it)")
        if kind == "python":
            for number, module in python_imports(text, path, root):
                if module not in modules:
                    findings.append(f"{path}:{number}: imports {module}, which {BOOTSTRAP} "
                                    f"does not list in python_modules")
    return findings, (f"commands: {len(seen)} commands called by {len(callers)} files, each in a "
                      f"minimal system or listed by {BOOTSTRAP}")


# ---- Self-test --------------------------------------------------------------------

def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    failures = []

    # `check` runs over a tree of `files`; `inside` are further arguments, paths
    # in that tree.
    def expect(check, files, wanted, inside=()):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            findings, _ = check(root, *(os.path.join(root, path) for path in inside))
        got = sorted(findings)
        missing = [w for w in wanted if not any(w in g for g in got)]
        if missing or len(got) != len(wanted):
            failures.append(f"{check.__name__}: wanted findings containing {wanted}, got {got}")

    expect(check_layers, {
        "platform/include/kel/platform.h": "",
        "version-host/version.cpp": '#include "kel/pe.h"\n',
        "platform/posix/files.cpp": '#include "kel/pe.h"\n',
        "common/include/kel/common.h": '#include "kel/platform.h"\n',
        "common/src/results.cpp": '#include "kel/common.h"\n\n  #  include "kel/pe.h"\n',
        "pe/include/kel/pe.h": '#include "kel/common.h"\n',
        "pe/include/kel/pe_writer.h": '#include "kel/pe.h"\n',
        "pe/src/pe.cpp": '#include "kel/pe_writer.h"\n#include "kel/cmdline.h"\n',
        "cmdline/include/kel/cmdline.h": "",
        "engine/src/internal.h": "",
        "engine/src/engine.cpp": '#include "internal.h"\n#include "kel/launch.h"\n#include "kel/tool.h"\n',
        "engine/src/steps.h": "",
        "engine/shared/include/kel/setup_files.h": '#include "kel/pe.h"\n',
        "sdk/src/sdk.cpp": '#include "kel/setup_files.h"\n#include "steps.h"\n',
        "loader/include/kel/launch.h": '#include "kel/cmdline.h"\n',
        "tools/kelpack/kel/tool.h": '#include "kel/launch.h"\n#include "support.h"\n#include "gone.h"\n',
        "tests/support/support.h": '#include "kel/tool.h"\n',
        "archive/src/internal.h": "",
    }, [
        'platform/posix/files.cpp:1: #include "kel/pe.h" (pe/include/kel/pe.h) runs against the '
        'layer order: platform may not include pe, which is above it',
        'common/src/results.cpp:3: #include "kel/pe.h" (pe/include/kel/pe.h) runs against the layer '
        'order: common may not include pe, which is above it',
        'pe/src/pe.cpp:1: #include "kel/pe_writer.h" (pe/include/kel/pe_writer.h) runs against the '
        'layer order: pe and pe-writer are peers',
        'pe/src/pe.cpp:2: #include "kel/cmdline.h" (cmdline/include/kel/cmdline.h) runs against the '
        'layer order: pe and cmdline are peers',
        'engine/src/engine.cpp:2: #include "kel/launch.h" (loader/include/kel/launch.h) runs against '
        'the layer order: engine and loader are peers',
        'engine/src/engine.cpp:3: #include "kel/tool.h" (tools/kelpack/kel/tool.h) runs against the '
        'layer order: engine may not include tools',
        'sdk/src/sdk.cpp:2: #include "steps.h" (engine/src/steps.h) runs against the layer order: '
        'sdk and engine are peers',
        'tools/kelpack/kel/tool.h:2: #include "support.h" (tests/support/support.h) runs against the '
        'layer order: tools may not include tests',
        'tools/kelpack/kel/tool.h:3: #include "gone.h" names no file of the tree',
    ])

    expect(check_result_names, {
        "common/src/results.cpp": "KEL_NAME(ERROR_NAMED)\n",
        "platform/include/kel/win32_posix.h": "#define ERROR_DEFINED 1u\n#ifndef ERROR_GUARDED\n#endif\n",
        "archive/src/reader.cpp": "\n".join([
            "DWORD A() { return ERROR_NAMED; }",
            "DWORD B() { return ok ? ERROR_NAMED : ERROR_RETURNED; }",
            "bool C(DWORD e) { return e == ERROR_COMPARED || ERROR_COMPARED_AFTER != e; }",
            "void D(DWORD e) { switch (e) { case ERROR_CASE: break; } }",
            "// ERROR_IN_A_COMMENT",
            "/* ERROR_IN_A_BLOCK",
            "   ERROR_IN_A_BLOCK */ const char* E = \"ERROR_IN_A_STRING\"; DWORD F = ERROR_SET;",
            "void G() { SetLastError(ERROR_PASSED); }",
        ]) + "\n",
        "tools/kelpack/tests/a_test.cpp": "DWORD T() { return ERROR_ONLY_IN_A_TEST; }\n",
        "pe/include/kel/pe.h": "#ifndef ERROR_OWN\n#define ERROR_OWN 1168u\n#endif\n",
    }, [
        "pe/include/kel/pe.h:2: defines a result code; codes have one home",
        "archive/src/reader.cpp:2: ERROR_RETURNED is returned or passed on",
        "archive/src/reader.cpp:7: ERROR_SET is returned or passed on",
        "archive/src/reader.cpp:8: ERROR_PASSED is returned or passed on",
    ])

    expect(check_code_values, {
        "winerror.h": "#define ERROR_SAME __MSABI_LONG(5)\n#define ERROR_OTHER 7L\n",
        HOST_CODES: "#define ERROR_SAME 5u\n#define ERROR_OTHER 8u\n#define ERROR_OURS 9u\n",
    }, [
        f"{HOST_CODES}:2: ERROR_OTHER is 8 on the host but 7 in",
        f"{HOST_CODES}:3: ERROR_OURS is not in",
    ], inside=["winerror.h"])

    expect(check_commands, {
        BOOTSTRAP: "commands=(\n  listed python3  # a comment (with parens)\n  other\n)\npython_modules=(known)\n"
                   "unlisted-in-bootstrap\n",
        "tests/e2e/common.sh": 'fail() { echo "$*"; exit 1; }\nrun() { "$@" >log 2>&1 || fail "$*"; }\n',
        "tests/e2e/case.sh": "\n".join([
            "#!/usr/bin/env bash",
            'source "$(dirname "$0")/common.sh"',
            "names=(data-word $(listed) other)",
            "case $1 in",
            "  pattern-word) listed -x | grep y ;;",
            "  (other-pattern | third) run wrapped-call --flag ;;",
            "esac",
            "for ((i = 0; i < 3; i++)); do [[ -f $x && -n $y ]] && fail no; done",
            'value=$(sed s/a/b/ <<< "$x" | nested-call)',
            "python3 - <<'PY'",
            "heredoc-word()",
            "PY",
            "timeout 5 env A=1 after-env \\",
            "  continued-argument",
            'for tool in looped listed; do command -v "$tool" >/dev/null || fail; done',
            'for t in $(grep -ohE \'^(a|b) \' x); do command -v "$t" || fail; done',
            "command -v asked >/dev/null && \"$tool\" a && ./local-script && fail x",
            "# commented-call",
        ]) + "\n",
        "tests/unit/x/x_test.cpp": "\n".join([
            '  std::system(("cd \'" + d + "\' && cpp-call -a " + n + " | listed").c_str());',
            '  if (std::system("command -v cpp-asked >/dev/null") != 0) return;',
            '  std::string quoted = "not-a-call";',
        ]) + "\n",
        "tests/unit/x/check.py": "\n".join([
            "import os, subprocess",
            "import known",
            "from unknown_module import x",
            "import helper",
            "import shared",
            'subprocess.run(["py-call", "-x"])',
            'shutil.which("py-asked")',
        ]) + "\n",
        "tests/unit/x/helper.py": "",
        "tests/support/shared.py": "",
        "tests/unit/x/flow.cmake": 'execute_process(COMMAND ${TOOL} a)\nexecute_process(COMMAND cmake-call -x)\n',
        "tests/unit/x/CMakeLists.txt": 'add_test(NAME x.y COMMAND ${CMAKE_COMMAND} -E true)\n'
                                       'add_test(NAME x.z\n  COMMAND test-call a)\n',
    }, [
        "tests/e2e/case.sh:6: calls wrapped-call",
        "tests/e2e/case.sh:9: calls nested-call",
        "tests/e2e/case.sh:13: calls after-env",
        "tests/e2e/case.sh:15: calls looped",
        "tests/e2e/case.sh:17: calls asked",
        "tests/unit/x/x_test.cpp:1: calls cpp-call",
        "tests/unit/x/x_test.cpp:2: calls cpp-asked",
        "tests/unit/x/check.py:3: imports unknown_module",
        "tests/unit/x/check.py:6: calls py-call",
        "tests/unit/x/check.py:7: calls py-asked",
        "tests/unit/x/flow.cmake:2: calls cmake-call",
        "tests/unit/x/CMakeLists.txt:2: calls test-call",
    ])

    for failure in failures:
        print(failure)
    return failures, "self-test: every check finds what it should"


COMMANDS = {  # name: the check and how many arguments it takes
    "layers": (check_layers, 1),
    "result-names": (check_result_names, 1),
    "code-values": (check_code_values, 2),
    "commands": (check_commands, 1),
}


def main(argv):
    if argv[1:] == ["self-test"]:
        findings, summary = self_test()
    elif len(argv) > 1 and argv[1] in COMMANDS and len(argv) == 2 + COMMANDS[argv[1]][1]:
        findings, summary = COMMANDS[argv[1]][0](*argv[2:])
        for finding in findings:
            print(finding)
    else:
        print(__doc__.strip())
        return 2
    print(summary if not findings else f"{len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
