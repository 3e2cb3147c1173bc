#!/usr/bin/env python3
"""Checks that read the source tree.

  check_sources.py layers ROOT        every #include "..." follows the layer order
  check_sources.py result-names ROOT  ResultName names every code the product returns
  check_sources.py code-values ROOT WINERROR_H
                                      the host's codes have the values of Windows' header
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
NOT_PRODUCT = ("engine/tests/", "tools/kelpack/tests/")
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
        "engine/tests/engine_test.cpp": "DWORD T() { return ERROR_ONLY_IN_A_TEST; }\n",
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

    for failure in failures:
        print(failure)
    return failures, "self-test: every check finds what it should"


COMMANDS = {  # name: the check and how many arguments it takes
    "layers": (check_layers, 1),
    "result-names": (check_result_names, 1),
    "code-values": (check_code_values, 2),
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
