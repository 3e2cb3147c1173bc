#!/usr/bin/env python3
"""kelpack's JSON documents against their schemas (tools/kelpack/schema/).

Builds real packages with the host kelpack (a plain one; one with a
ProductCode, versions, an icon and an execution level; one signed with a
throw-away certificate and then tagged; one whose payload has nested folders,
names beyond ASCII, a read-only file and a time with a fraction of a second;
one whose checksum is broken), validates `inspect --json` and `files --json`
of each with Debian's python3-jsonschema, from the host and from kelpack.exe
under Wine (same facts, no CR byte), and then shows that the schemas refuse
each way the output could regress.

  json_schema_test.py --kelpack K --loaders A;B --engines A;B --payload DIR
                      --icon ICO --schemas DIR --work DIR
                      [--win-kelpack kelpack.exe --wine-run scripts/wine-run]
"""
import argparse
import copy
import json
import os
import shutil
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("python3-jsonschema is needed (scripts/bootstrap installs it)")

EPOCH = "1700000000"  # 2023-11-14T22:13:20Z
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def pick(candidates):
    # CTest passes the list with its separators escaped ("a\\;b").
    for c in candidates.split(";"):
        c = c.rstrip("\\")
        if c and os.path.exists(c):
            return c
    return None


def run(command, cwd, what, status=0):
    env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
    r = subprocess.run(command, cwd=cwd, env=env, capture_output=True)
    if r.returncode != status:
        sys.exit(f"{what}: exit {r.returncode}\n{r.stdout.decode(errors='replace')}\n"
                 f"{r.stderr.decode(errors='replace')}")
    return r.stdout


def load_document(raw, what):
    """The bytes of one document: UTF-8, line feeds alone, one at the end."""
    if b"\r" in raw:
        fail(f"{what}: the output holds a CR byte")
    if not raw.endswith(b"}\n"):
        fail(f"{what}: the output does not end in '}}' and one line feed")
    return json.loads(raw.decode("utf-8"))


def errors_of(validator, document):
    return sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))


def expect_valid(validator, document, what):
    for e in errors_of(validator, document):
        fail(f"{what}: {'/'.join(map(str, e.absolute_path))}: {e.message}")


def make_unicode_payload(root):
    """Nested folders, names beyond ASCII, an empty folder, a read-only file,
    a last-write time with a fraction of a second (before SOURCE_DATE_EPOCH,
    so it is kept as it is)."""
    if os.path.exists(root):
        for folder, _, names in os.walk(root):
            os.chmod(folder, 0o755)
            for n in names:
                os.chmod(os.path.join(folder, n), 0o644)
        shutil.rmtree(root)
    files = {
        "Données/日本語 ファイル.txt": "こんにちは\n",
        "Données/sous-dossier/profond/fin.txt": "deep\n",
        "Ünïcødé.txt": "ü\n",
        "lecture seule.txt": "read-only\n",
    }
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "vide"))
    quarter = 1600000000 * 10**9 + 250000000  # 2020-09-13T12:26:40.25Z
    os.utime(os.path.join(root, "Ünïcødé.txt"), ns=(quarter, quarter))
    os.chmod(os.path.join(root, "lecture seule.txt"), 0o444)


def break_checksum(source, target):
    data = bytearray(open(source, "rb").read())
    pe = int.from_bytes(data[0x3C:0x40], "little")
    data[pe + 0x58] ^= 0xFF  # CheckSum in the optional header
    open(target, "wb").write(data)


def set_at(document, path, value):
    """Sets (or, with DELETE, removes) the member at path, a list of keys and indexes."""
    node = document
    for key in path[:-1]:
        node = node[key]
    if value is DELETE:
        del node[path[-1]]
    else:
        node[path[-1]] = value


DELETE = object()


def main():
    p = argparse.ArgumentParser()
    for name in ("kelpack", "loaders", "engines", "payload", "icon", "schemas", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--win-kelpack", default="")
    p.add_argument("--wine-run", default="")
    a = p.parse_args()

    loader, engine = pick(a.loaders), pick(a.engines)
    if not loader or not engine:
        print(f"SKIPPED: no loader ({a.loaders}) or no engine ({a.engines}); build the windows configuration")
        return 0
    openssl, osslsigncode = shutil.which("openssl"), shutil.which("osslsigncode")
    if not openssl or not osslsigncode:
        sys.exit("openssl and osslsigncode are needed (scripts/bootstrap installs them)")

    schemas = {}
    for name in ("inspect", "files", "tag-plan"):
        with open(os.path.join(a.schemas, name + ".schema.json"), encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[name] = jsonschema.Draft202012Validator(schema)

    work = a.work
    os.makedirs(work, exist_ok=True)
    kelpack = [a.kelpack]
    common = ["--engine", engine, "--loader", loader, "--no-progress"]

    def build(output, *options, payload=a.payload):
        run(kelpack + ["build", "-o", output] + common + list(options) + [payload], work, "build " + output)

    build("plain.exe")
    build("identity.exe", "--product-name", "Exemple Outil", "--product-version", "1.2.3",
          "--file-version", "1.2.3.4", "--company-name", "Exemple SARL",
          "--legal-copyright", "© 2026 Exemple", "--product-code", "{89abcdef-0123-4567-89ab-cdef01234567}",
          "--icon", a.icon, "--execution-level", "asInvoker")
    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
         "-days", "2", "-subj", "/CN=kel-json-test"], work, "certificate")
    if os.path.exists(os.path.join(work, "signed.exe")):
        os.remove(os.path.join(work, "signed.exe"))
    run([osslsigncode, "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", "identity.exe",
         "-out", "signed.exe"], work, "sign")
    run(kelpack + ["tag", "signed.exe", "--trailer", "/campagne:été"], work, "tag signed.exe")
    unicode_payload = os.path.join(work, "payload-ünï")
    make_unicode_payload(unicode_payload)
    build("unicode.exe", payload=unicode_payload)
    run(kelpack + ["tag", "unicode.exe", "--trailer", "/ü:1", "--utf16"], work, "tag unicode.exe")
    break_checksum(os.path.join(work, "plain.exe"), os.path.join(work, "broken.exe"))
    packages = ["plain.exe", "identity.exe", "signed.exe", "unicode.exe", "broken.exe"]

    wine = a.win_kelpack and os.path.exists(a.win_kelpack) and a.wine_run
    docs = {}
    for package in packages:
        full = os.path.join(work, package)
        for command in ("inspect", "files"):
            what = f"kelpack {command} --json {package}"
            # inspect's status says whether the verdict is clean.
            status = 1 if command == "inspect" and package == "broken.exe" else 0
            doc = load_document(run(kelpack + [command, "--json", full], work, what, status), what)
            expect_valid(schemas[command], doc, what)
            docs[(package, command)] = doc
            # Under Wine the packages that carry the most: a signature and
            # tag, names and a trailer beyond ASCII (each start of Wine is
            # slow).
            if not wine or package not in ("signed.exe", "unicode.exe"):
                continue
            what = "kelpack.exe " + what[len("kelpack "):] + " under Wine"
            wdoc = load_document(run([a.wine_run, a.win_kelpack, command, "--json", "Z:" + full], work, what),
                                 what)
            expect_valid(schemas[command], wdoc, what)
            if command == "inspect":
                doc, wdoc = dict(doc, path=None), dict(wdoc, path=None)
            if wdoc != doc:
                fail(f"{what}: other facts than the host's")
    if not wine:
        print("note: no kelpack.exe or Wine; the Windows build's JSON was not checked")

    # tag --plan of an unsigned package and of a signed one whose old tag it replaces.
    for package, text in (("plain.exe", "campaign=7"), ("signed.exe", "/lang:de")):
        what = f"kelpack tag --plan --json {package}"
        doc = load_document(run(kelpack + ["tag", package, "--trailer", text, "--plan", "--json"], work, what),
                            what)
        expect_valid(schemas["tag-plan"], doc, what)
        docs[(package, "tag-plan")] = doc

    # A few facts the schemas cannot know.
    inspect = docs[("identity.exe", "inspect")]
    expect = [
        ("identity.exe: verdict", inspect["verdict"], "valid"),
        ("identity.exe: ProductCode", inspect["versionStrings"]["ProductCode"]["text"],
         "{89abcdef-0123-4567-89ab-cdef01234567}"),
        ("identity.exe: fixed file version", inspect["fixedVersions"]["file"], "1.2.3.4"),
        ("identity.exe: execution level", inspect["executionLevel"], "asInvoker"),
        ("identity.exe: engine attributes", inspect["kelstub"]["entries"][0]["attributes"], 5),
        ("identity.exe: the engine as the Loader takes it",
         [inspect["engine"][k] for k in ("pe", "machine", "pe32Plus", "dll", "problem")],
         [True, 0x14C, False, True, None]),
        ("identity.exe: the engine's entry point", inspect["engine"]["entryPoint"]["name"], "_KelRunInstallerW@8"),
        ("identity.exe: the manifest versions the default engine records", inspect["engine"]["manifestVersions"],
         {"oldest": 1, "newest": 3, "recorded": True}),
        ("plain.exe: a package without parts keeps manifest version 2",
         [docs[("plain.exe", "inspect")][k] for k in ("manifestVersion", "parts")], [2, []]),
        ("plain.exe: files lists no parts", docs[("plain.exe", "files")]["parts"], []),
        ("identity.exe: .kelarch at its section", inspect["kelarch"]["offset"],
         [s for s in inspect["sections"] if s["name"] == ".kelarch"][0]["pointerToRawData"]),
        ("plain.exe: no trailer", docs[("plain.exe", "inspect")]["trailer"],
         {"form": "none", "offset": None, "text": None}),
        ("signed.exe: signed", docs[("signed.exe", "inspect")]["signed"], True),
        ("signed.exe: the signature after tagging",
         [docs[("signed.exe", "inspect")]["signature"][k] for k in ("state", "algorithm", "subject", "issuer")],
         ["intact", "SHA-256", "CN=kel-json-test", "CN=kel-json-test"]),
        ("plain.exe: no signature", docs[("plain.exe", "inspect")]["signature"]["state"], "unsigned"),
        ("signed.exe: trailer", docs[("signed.exe", "inspect")]["trailer"]["text"], "/campagne:été"),
        ("unicode.exe: trailer", docs[("unicode.exe", "inspect")]["trailer"]["form"], "UTF-16LE"),
        ("broken.exe: verdict", docs[("broken.exe", "inspect")]["verdict"], "invalid"),
        ("signed.exe: the plan replaces the tag", [docs[("signed.exe", "tag-plan")][k] for k in ("signed", "replaced")],
         [True, True]),
        ("signed.exe: the plan's fields", sorted(f["field"] for f in docs[("signed.exe", "tag-plan")]["fields"]),
         ["CheckSum", "SecurityDirectory.Size", "WIN_CERTIFICATE.dwLength"]),
    ]
    listed = {f["path"]: f for f in docs[("unicode.exe", "files")]["files"]}
    expect += [
        ("unicode.exe: paths", sorted(listed),
         sorted(["Données", "Données/sous-dossier", "Données/sous-dossier/profond",
                 "Données/sous-dossier/profond/fin.txt", "Données/日本語 ファイル.txt", "lecture seule.txt",
                 "vide", "Ünïcødé.txt"])),
        ("unicode.exe: the fraction of a second", listed["Ünïcødé.txt"]["lastWriteTime"],
         "2020-09-13T12:26:40.25Z"),
        ("unicode.exe: read-only", listed["lecture seule.txt"]["attributeNames"], ["readOnly"]),
        ("unicode.exe: a folder", [listed["vide"][k] for k in ("folder", "id", "lastWriteTime")],
         [True, None, None]),
    ]
    entry = [e for e in docs[("unicode.exe", "inspect")]["kelarch"]["entries"]
             if e["size"] == len("ü\n".encode())][0]
    expect += [
        ("unicode.exe: the entry's last-write time", entry["lastWriteTime"], "2020-09-13T12:26:40.25Z"),
        ("unicode.exe: the entry's timestamp (SOURCE_DATE_EPOCH)", entry["timestamp"], "2023-11-14T22:13:20Z"),
    ]
    for what, got, want in expect:
        if got != want:
            fail(f"{what}: {got!r}, expected {want!r}")

    # Each way the output could regress, on a real document: the schema must refuse it.
    items = docs[("unicode.exe", "files")]["files"]
    FOLDER = [i for i, f in enumerate(items) if f["folder"]][0]
    FILE = [i for i, f in enumerate(items) if not f["folder"]][0]
    regressions = [
        ("inspect", "no schemaVersion", ["schemaVersion"], DELETE),
        ("inspect", "the unversioned form's number", ["schemaVersion"], 1),
        ("inspect", "an unknown member", ["remarks"], []),
        ("inspect", "a file size as text", ["fileSize"], "1234"),
        ("inspect", "a checksum in hex", ["checksum", "stored"], "0x1A2B"),
        ("inspect", "a section offset in hex", ["sections", 0, "pointerToRawData"], "0x400"),
        ("inspect", "an archive version in hex", ["kelarch", "version"], "0x70003"),
        ("inspect", "entry attributes in hex", ["kelarch", "entries", 1, "attributes"], "0x0"),
        ("inspect", "a time in the text form", ["kelarch", "entries", 1, "lastWriteTime"], "2023-11-14 22:13:20"),
        ("inspect", "a time with an offset", ["kelarch", "entries", 1, "lastWriteTime"], "2023-11-14T22:13:20+00:00"),
        ("inspect", "a fraction with trailing zeros", ["kelarch", "entries", 1, "timestamp"],
         "2023-11-14T22:13:20.5000000Z"),
        ("inspect", "a missing time as '-'", ["kelarch", "entries", 1, "timestamp"], "-"),
        ("inspect", "a second name for a fact", ["kelarch", "entries", 1, "lastWrite"], "2023-11-14T22:13:20Z"),
        ("inspect", "an entry id as a number", ["kelarch", "entries", 0, "id"], 18446744073709486081),
        ("inspect", "a PackageCode without braces", ["kelarch", "packageCode"],
         "0123ABCD-4567-89AB-CDEF-0123456789AB"),
        ("inspect", "a half archive", ["kelstub"], {"present": True}),
        ("inspect", "no trailer, yet a text", ["trailer", "text"], "x"),
        ("inspect", "a trailer of an unknown form", ["trailer", "form"], "UTF-8"),
        ("inspect", "a valid verdict with a finding", ["findings"], [{"field": "x", "offset": 0, "problem": "y"}]),
        ("inspect", "an invalid verdict without a finding", ["verdict"], "invalid"),
        ("inspect", "a valid package whose ProductCode is no GUID", ["versionStrings", "ProductCode", "text"], "x"),
        ("inspect", "a valid package without a version string", ["versionStrings", "WebSite"], DELETE),
        ("inspect", "no signature member", ["signature"], DELETE),
        ("inspect", "an unsigned package naming a signer", ["signature", "subject"], "CN=x"),
        ("inspect", "a valid verdict with an altered signature", ["signature"],
         {"state": "altered", "algorithm": "SHA-256", "signedDigest": "ab" * 32, "imageDigest": "cd" * 32,
          "subject": "CN=x", "issuer": "CN=x", "problem": "changed after it was signed"}),
        ("inspect", "a warning that says nothing", ["warnings"], [""]),
        ("inspect", "no engine member", ["engine"], DELETE),
        ("inspect", "a valid package whose engine has a problem", ["engine", "problem"], "x"),
        ("inspect", "a valid package whose engine lacks its entry point", ["engine", "entryPoint"], None),
        ("inspect", "an entry point of another name", ["engine", "entryPoint", "name"], "KelRunInstallerW@8"),
        ("inspect", "manifest versions as text", ["engine", "manifestVersions", "oldest"], "1"),
        ("inspect", "no manifest versions", ["engine", "manifestVersions"], DELETE),
        ("tag-plan", "a field's value in hex", ["fields", 0, "new"], "0x1A2B"),
        ("tag-plan", "a field's bytes upper-case", ["fields", 0, "bytes"], "AE6D0100"),
        ("tag-plan", "a second name for a fact", ["appended", "trailerOffset"], 0),
        ("tag-plan", "no form", ["trailer", "form"], "none"),
        ("tag-plan", "a file the Loader reads no trailer from", ["taggedSize"], 65535),
        ("files", "no schemaVersion", ["schemaVersion"], DELETE),
        ("files", "an unknown member", ["files", FILE, "name"], "x"),
        ("files", "a size as text", ["files", FILE, "size"], "4"),
        ("files", "an id as a number", ["files", FILE, "id"], 1),
        ("files", "a folder with a time", ["files", FOLDER, "lastWriteTime"], "2023-11-14T22:13:20Z"),
        ("files", "a folder with an id", ["files", FOLDER, "id"], "0x0000000000000001"),
        ("files", "an attribute by another name", ["files", FILE, "attributeNames"], ["readonly"]),
        ("files", "a path with a backslash", ["files", FILE, "path"], "Données\\sous-dossier"),
        ("files", "a time without its zone", ["files", FILE, "lastWriteTime"], "2023-11-14T22:13:20"),
        ("files", "a hash in uppercase", ["files", FILE, "sha256"], "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"),
        ("files", "a hash cut short", ["files", FILE, "sha256"], "e3b0c442"),
        ("files", "a folder with a hash", ["files", FOLDER, "sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        ("files", "no hash member", ["files", FILE, "sha256"], DELETE),
    ]
    bases = {"inspect": docs[("identity.exe", "inspect")], "files": docs[("unicode.exe", "files")],
             "tag-plan": docs[("signed.exe", "tag-plan")]}
    for command, what, path, value in regressions:
        doc = copy.deepcopy(bases[command])
        set_at(doc, path, value)
        if not errors_of(schemas[command], doc):
            fail(f"{command}.schema.json accepts {what} ({'/'.join(map(str, path))})")

    if failures:
        return 1
    print(f"kelpack JSON: {len(packages)} packages valid, {len(regressions)} regressions refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
