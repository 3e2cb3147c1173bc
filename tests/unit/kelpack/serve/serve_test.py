#!/usr/bin/env python3
"""kelpack tag's plan and kelpack serve, against real packages and a real server.

1. The plan against `kelpack tag`, byte for byte: for signed and unsigned
   packages, tagged before or not, small and past the search window, and
   short, long and UTF-16 texts, the untagged bytes with the plan of
   `tag --plan --json` applied are the file that `tag` writes; where the
   server accepts the text, its download is the same bytes again, and each
   byte range of it the same slice.
2. The server over HTTP/1.1 (python's http.client and raw sockets, on a port
   the system picks): the answers to HEAD, ranges, conditional requests and
   malformed requests, and to requests framed so that another could hide
   behind them; a client that disconnects mid-download, a package
   replaced on disk or written over in place while it is downloaded, a
   client that stops reading.
3. Downloads as a user gets them: kelpack verify, osslsigncode verify for the
   signed one, and under Wine the Loader hands the tag to the engine.

  serve_test.py --kelpack K --loader L --engine E --payload DIR --work DIR
                [--wine-run scripts/wine-run]
"""
import argparse
import http.client
import json
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import time

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def expect(what, got, want):
    if got != want:
        shown = lambda v: (f"{len(v)} bytes" if isinstance(v, bytes) and len(v) > 64 else repr(v))
        fail(f"{what}: {shown(got)}, expected {shown(want)}")


def run(command, cwd, what, status=0):
    r = subprocess.run(command, cwd=cwd, capture_output=True)
    if r.returncode != status:
        sys.exit(f"{what}: exit {r.returncode}\n{r.stdout.decode(errors='replace')}\n"
                 f"{r.stderr.decode(errors='replace')}")
    return r.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def apply_plan(untagged, plan):
    """The tagged file as the plan describes it, from the untagged bytes."""
    out = bytearray(untagged[:plan["cut"]["offset"]])
    for field in plan["fields"]:
        at = field["offset"]
        out[at:at + 4] = bytes.fromhex(field["bytes"])
        if int.from_bytes(out[at:at + 4], "little") != field["new"]:
            fail(f"{plan['path']}: {field['field']}'s bytes are not its value")
    out += bytes(plan["appended"]["zeros"]) + bytes.fromhex(plan["appended"]["bytes"])
    return bytes(out)


class Server:
    def __init__(self, kelpack, folder, *options, descriptors=None):
        def limit():
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = subprocess.Popen([kelpack, "serve", "--port", "0", *options, folder],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        line = self.process.stdout.readline().decode()
        if "http://127.0.0.1:" not in line:
            self.process.kill()
            sys.exit(f"kelpack serve did not start: {line}{self.process.stderr.read().decode()}")
        self.port = int(line.split("http://127.0.0.1:")[1].split("/")[0])

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def get(port, target, headers=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, target, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def raw(port, data):
    """The status of the answer to bytes sent as they are."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            part = s.recv(4096)
            if not part:
                break
            answer += part
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.") else None


def answers(port, data):
    """The statuses of every answer to bytes sent as they are (each answer's body
    skipped by its Content-Length), and whether the server closed the connection."""
    received, closed = b"", False
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    closed = True
                    break
                received += part
        except (socket.timeout, ConnectionResetError):
            pass
    statuses = []
    while received.startswith(b"HTTP/1."):
        head, _, received = received.partition(b"\r\n\r\n")
        statuses.append(int(head.split(b" ")[1]))
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                received = received[int(value):]
    return statuses, closed


def wait_for(what, condition, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    fail(what)
    return False


def main():
    p = argparse.ArgumentParser()
    for name in ("kelpack", "loader", "engine", "payload", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--wine-run", default="")
    a = p.parse_args()
    if not os.path.exists(a.loader) or not os.path.exists(a.engine):
        print(f"SKIPPED: no {a.loader} or {a.engine}; build the windows configuration")
        return 0
    openssl, osslsigncode = shutil.which("openssl"), shutil.which("osslsigncode")
    if not openssl or not osslsigncode:
        sys.exit("openssl and osslsigncode are needed (scripts/bootstrap installs them)")

    work = a.work
    shutil.rmtree(work, ignore_errors=True)
    dist = os.path.join(work, "dist")
    os.makedirs(dist)
    kelpack = a.kelpack
    log_windows = "Z:" + os.path.join(work, "engine.log").replace("/", "\\")
    run([kelpack, "build", "-o", "plain.exe", "--engine", a.engine, "--loader", a.loader, "--no-progress",
         "--execution-level", "asInvoker", "--arguments", f"/log:{log_windows} /target:C:\\kel-serve-test",
         a.payload], work, "build")
    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
         "-days", "2", "-subj", "/CN=kel-serve-test"], work, "certificate")
    run([osslsigncode, "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", "plain.exe", "-out",
         "signed.exe"], work, "sign")
    plain = read(os.path.join(work, "plain.exe"))
    rng = random.Random(7)
    packages = {"plain.exe": plain, "signed.exe": read(os.path.join(work, "signed.exe")),
                # Past the search window, and large enough that the socket buffers cannot hold a download.
                "big.exe": plain + rng.randbytes(24 * 1024 * 1024)}
    for name, source in (("retagged.exe", "signed.exe"), ("tagged.exe", "plain.exe")):
        shutil.copy(os.path.join(work, source), os.path.join(work, name))
        run([kelpack, "tag", name, "--trailer", "old=1"], work, "tag " + name)
        packages[name] = read(os.path.join(work, name))
    for name, data in packages.items():
        write(os.path.join(dist, name), data)
    # Short packages last written long ago are sent from a copy in memory that
    # the server keeps per file identity (a fresh one is read from the file):
    # every check of the plan and the download runs over both.
    settled = time.time() - 60
    for name, source in (("settled.exe", "plain.exe"), ("settled-signed.exe", "signed.exe")):
        packages[name] = packages[source]
        write(os.path.join(dist, name), packages[name])
        os.utime(os.path.join(dist, name), (settled, settled))
    write(os.path.join(dist, "notes.txt"), b"not a package")
    # A signed file with bytes after its signature: no tag can be placed, whatever the tag.
    write(os.path.join(dist, "broken.exe"), packages["signed.exe"] + b"appended")
    os.symlink(os.path.join(work, "plain.exe"), os.path.join(dist, "link.exe"))
    os.makedirs(os.path.join(dist, "folder.exe"))

    server = Server(kelpack, dist, "--timeout", "2")
    port = server.port
    try:
        # ---- 1. The plan, the tag and the download agree -------------------------------
        long_served = " ".join(f"k{i}=" + "v" * 128 for i in range(6))
        texts = [("campaign=7", [], True), (long_served, [], True), ("x" * 70000, [], False),
                 ("lang=de", ["--utf16"], False)]
        tagged, plans = {}, {}
        for name, untagged in packages.items():
            for text, options, served in texts:
                what = f"{name} with {text[:16]!r}{' '.join([''] + options)}"
                copy = os.path.join(work, "copy.exe")
                write(copy, untagged)
                plan = json.loads(run([kelpack, "tag", copy, "--trailer", text, "--plan", "--json"] + options,
                                      work, "plan " + what))
                expect(f"{what}: --plan leaves the file", read(copy), untagged)
                run([kelpack, "tag", copy, "--trailer", text] + options, work, "tag " + what)
                written = read(copy)
                expect(f"{what}: the plan applied is the tagged file", apply_plan(untagged, plan), written)
                expect(f"{what}: the plan's size", plan["taggedSize"], len(written))
                plans[(name, text)] = plan
                if served:
                    status, headers, body = get(port, f"/{name}?tag={text.replace(' ', '+')}")
                    expect(f"{what}: served", (status, body), (200, written))
                    expect(f"{what}: Content-Length", headers.get("content-length"), str(len(written)))
                    tagged[(name, text)] = (written, headers["etag"])

        big, etag = tagged[("big.exe", "campaign=7")]
        target = "/big.exe?tag=campaign=7"
        size = len(big)
        ranges = [  # Range, status, first and last byte served
            ("bytes=0-0", 206, 0, 0),
            ("bytes=100-", 206, 100, size - 1),
            ("bytes=-10", 206, size - 10, size - 1),
            (f"bytes={size - 5}-{size + 100}", 206, size - 5, size - 1),
            (f"bytes=-{size + 1}", 206, 0, size - 1),
            (f"bytes={size}-", 416, None, None),
            ("bytes=5-3", 416, None, None),
            ("bytes=abc", 416, None, None),
            ("bytes=-0", 416, None, None),
            ("bytes=0-1,5-6", 200, 0, size - 1),
            ("items=0-1", 200, 0, size - 1),
        ]
        for header, status, first, last in ranges:
            got, headers, body = get(port, target, {"Range": header})
            expect(f"Range {header}: status", got, status)
            if status == 206:
                expect(f"Range {header}: Content-Range", headers.get("content-range"),
                       f"bytes {first}-{last}/{size}")
            if status == 416:
                expect(f"Range {header}: Content-Range", headers.get("content-range"), f"bytes */{size}")
                if len(body) > 100:
                    fail(f"Range {header}: 416 with a body of {len(body)} bytes")
            elif body != big[first:last + 1]:
                fail(f"Range {header}: other bytes than the tagged file's {first}..{last}")

        # Ranges that end or begin inside a patched field of a signed download.
        written = tagged[("signed.exe", "campaign=7")][0]
        for field in plans[("signed.exe", "campaign=7")]["fields"]:
            for first, last in ((field["offset"] + 1, field["offset"] + 2), (field["offset"] - 3, field["offset"] + 1)):
                got, _, body = get(port, "/signed.exe?tag=campaign=7", {"Range": f"bytes={first}-{last}"})
                expect(f"{field['field']}: bytes {first}-{last}", (got, body), (206, written[first:last + 1]))

        # ---- 2. The rest of HTTP --------------------------------------------------
        status, headers, body = get(port, target, method="HEAD")
        expect("HEAD", (status, headers.get("content-length"), body), (200, str(size), b""))
        expect("Content-Disposition", headers.get("content-disposition"), 'attachment; filename="big.exe"')
        expect("Accept-Ranges", headers.get("accept-ranges"), "bytes")
        expect("HEAD and GET: one ETag", headers.get("etag"), etag)
        etags = {e for _, e in tagged.values()}
        # The settled packages hold the bytes of others: theirs are those packages' ETags.
        expect("an ETag per package and tag", len(etags), len({(packages[n], t) for n, t in tagged}))
        untagged_etag = get(port, "/big.exe", method="HEAD")[1]["etag"]
        if untagged_etag in etags or not untagged_etag.startswith('"'):
            fail(f"the untagged file's ETag {untagged_etag} is not a strong one of its own")
        conditional = [  # headers, status, bytes served
            ({"If-None-Match": etag}, 304, b""),
            ({"If-None-Match": f'"other", W/{etag}'}, 304, b""),
            ({"If-None-Match": '"other"'}, 200, big),
            ({"Range": "bytes=0-9", "If-Range": etag}, 206, big[:10]),
            ({"Range": "bytes=0-9", "If-Range": '"other"'}, 200, big),
            ({"Range": "bytes=0-9", "If-Range": "Sat, 19 Dec 2026 00:00:00 GMT"}, 200, big),
        ]
        for headers, status, data in conditional:
            got, answer, body = get(port, target, headers)
            expect(f"{headers}: status and bytes", (got, body), (status, data))
            if got == 304:
                expect(f"{headers}: ETag", answer.get("etag"), etag)
        # Eight pairs: what the pattern admits, but more than 1024 bytes.
        long_tag = " ".join(f"k{i}=" + "v" * 128 for i in range(8))
        requests = [  # raw request, status
            (b"GET /plain.exe?tag=bad%20tag! HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?tag=a%3D1%3C%7C HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?tag=/log:C:\\x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?tag=" + long_tag.replace(" ", "+").encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?tag=a=1&tag=b=2 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?other=1 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /plain.exe?tag=a%G1 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /missing.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /notes.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /link.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /folder.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /broken.exe HTTP/1.1\r\nHost: x\r\n\r\n", 500),
            (b"GET /broken.exe?tag=a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 500),
            (b"GET /../dist/plain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /%2e%2e/dist/plain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /dist%2Fplain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET //plain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /plain.exe%00.exe HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"GET /plain.exe% HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET http://x/plain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"POST /plain.exe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            (b"GET /" + b"a" * 20000 + b".exe HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            (b"GET /plain.exe HTTP/1.1\r\n" + b"X-Long: " + b"b" * 20000 + b"\r\n\r\n", 431),
            (b"NOT HTTP AT ALL\r\n\r\n", 400),
            (b"GET /plain.exe HTTP/1.1\r\nHost: x\r\n\r\n", 200),
        ]
        for request, status in requests:
            expect(f"{request[:60]!r}: status", raw(port, request), status)

        # A request that could hide another behind it (RFC 9112, 6.3 and 5.2):
        # one 400 and the connection closed, the hidden one never answered.
        # Only chunked alone frames a request's body, and here it must be empty.
        hidden = b"GET /missing.exe HTTP/1.1\r\nHost: x\r\n\r\n"
        last = b"GET /missing.exe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        framing = [  # header lines after the request line, what follows them, the answers
            (b"Transfer-Encoding: gzip\r\n", hidden, [400]),
            (b"Transfer-Encoding: chunked, gzip\r\n", hidden, [400]),
            (b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n" + hidden, [400]),
            (b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + hidden, [400]),
            (b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", b"0\r\n\r\n" + hidden, [400]),
            (b"X-Note: one\r\n folded\r\n", hidden, [400]),
            (b"X-Note: one\r\n\tfolded\r\n", hidden, [400]),
            (b" X-Note: before the first field\r\n", hidden, [400]),
            (b"X-Note: a bare line feed\n", hidden, [400]),
            (b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n" + hidden, [413]),
            (b"Content-Length: 5\r\n", b"hello" + hidden, [413]),
            # The controls: framed as the server reads it, both answered.
            (b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n" + last, [404, 404]),
            (b"Transfer-Encoding: CHUNKED\r\n", b"0\r\n\r\n" + last, [404, 404]),
            (b"X-Note: one\r\n", last, [404, 404]),
        ]
        for fields, then, want in framing:
            request = b"GET /missing.exe HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + then
            expect(f"{fields!r}: answers and the connection closed", answers(port, request), (want, True))

        # ---- 2b. Faults ------------------------------------------------------------
        baseline = server.descriptors()
        # A client that leaves mid-download.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = 0
            while got < 1024 * 1024:
                got += len(s.recv(65536))
        expect("after a client left mid-download: served", get(port, target)[2], big)
        wait_for("the server keeps a descriptor of a client that left",
                 lambda: server.descriptors() <= baseline, 10)

        # A package replaced on disk while it is downloaded: the old bytes to the end.
        replacement = plain + rng.randbytes(24 * 1024 * 1024)
        write(os.path.join(work, "copy.exe"), replacement)
        run([kelpack, "tag", "copy.exe", "--trailer", "campaign=7"], work, "tag the replacement")
        replacement_tagged = read(os.path.join(work, "copy.exe"))
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", target)
        r = c.getresponse()
        head = r.read(1024 * 1024)
        write(os.path.join(work, "big-new.exe"), replacement)
        os.rename(os.path.join(work, "big-new.exe"), os.path.join(dist, "big.exe"))
        rest = r.read()
        c.close()
        expect("a download while its package was replaced", head + rest, big)
        status, headers, body = get(port, target)
        expect("the next download: the new package", body, replacement_tagged)
        if headers.get("etag") == etag:
            fail("the replaced package kept its ETag")

        # A package written over in place while it is downloaded: the download
        # never ends complete, wherever the write falls (bytes already sent
        # may be new ones), and a resume of it against its ETag gets the whole
        # new file, never a splice of the two.
        served = os.path.join(dist, "big.exe")
        for what, at in (("in the middle", 5 * 1024 * 1024), ("in its last bytes", len(replacement) - 4096)):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", target)
            r = c.getresponse()
            length, old_etag = int(r.getheader("content-length")), r.getheader("etag")
            head = r.read(1024 * 1024)
            time.sleep(0.05)  # past the file system clock's tick of the open
            with open(served, "r+b") as f:
                f.seek(at)
                f.write(b"\xAA" * 4096)
            try:
                rest = r.read()
            except http.client.IncompleteRead as e:
                rest = e.partial
            c.close()
            got = head + rest
            if len(got) >= length:
                fail(f"a download of a package written over in place {what} was not cut short")
            expect(f"written over {what}: the bytes sent before", head, replacement_tagged[:len(head)])
            write(os.path.join(work, "copy.exe"), replacement[:at] + b"\xAA" * 4096 + replacement[at + 4096:])
            run([kelpack, "tag", "copy.exe", "--trailer", "campaign=7"], work, "tag the package written over")
            status, _, body = get(port, target, {"Range": f"bytes={len(got)}-", "If-Range": old_etag})
            expect(f"written over {what}: the resume", (status, body), (200, read(os.path.join(work, "copy.exe"))))
            with open(served, "r+b") as f:
                f.seek(at)
                f.write(replacement[at:at + 4096])

        # A client that stops reading: the others are served, and it is dropped after the timeout.
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        time.sleep(0.5)
        started = time.time()
        expect("a download beside a stalled client", get(port, target)[2], replacement_tagged)
        if time.time() - started > 2:
            fail("a download beside a stalled client waited for it")
        wait_for("a client that stopped reading is not dropped after the timeout",
                 lambda: server.descriptors() <= baseline, 15)
        stalled.close()

        # A short package sent from its copy in memory: a range of it, and after
        # it is written over in place (same file, same size, its time set back
        # as far), or replaced, the new bytes, never the copy of the old ones.
        kept = os.path.join(dist, "settled.exe")
        old = packages["settled.exe"]
        expect("a range of a package sent from its copy", get(port, "/settled.exe", {"Range": "bytes=100-70099"})[2],
               old[100:70100])
        for what, change in (("written over in place", lambda data: write(kept, data)),
                             ("replaced", lambda data: (write(kept + ".new", data), os.replace(kept + ".new", kept)))):
            expect(f"a package sent from its copy, before it is {what}", get(port, "/settled.exe")[2], old)
            new = old[:4096] + bytes(b ^ 0x5A for b in old[4096:8192]) + old[8192:]
            change(new)
            os.utime(kept, (settled + 1, settled + 1))
            expect(f"a package sent from its copy, {what}: the next download", get(port, "/settled.exe")[2], new)
            write(kept, old)
            os.utime(kept, (settled, settled))

        # A client that trickles bytes is dropped within one deadline, not kept
        # for as long as it keeps sending: after an answer that ends its
        # connection (the drain's 2 seconds), and while it sends its request
        # (the --timeout of 2 seconds for the whole request, not for each byte).
        trickles = [
            ("after an answer that ends its connection", b"GET /" + b"a" * 20000 + b".exe HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("sending its request", b"GET /plain.exe HTTP/1.1\r\nX-Slow: "),
        ]
        for what, first in trickles:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(first)
                started, closed = time.time(), False
                while time.time() - started < 8 and not closed:
                    time.sleep(0.5)
                    try:
                        s.sendall(b"x")
                        s.setblocking(False)
                        while True:
                            part = s.recv(65536)
                            if not part:
                                closed = True
                                break
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed = True
                    finally:
                        s.setblocking(True)
                if not closed or time.time() - started > 4:
                    fail(f"a client trickling bytes {what} kept its connection {time.time() - started:.1f} s")

        # ---- 3. Downloads as a user gets them ------------------------------------------
        for name in ("plain.exe", "signed.exe", "retagged.exe"):
            status, _, body = get(port, f"/{name}?tag=campaign=spring")
            path = os.path.join(work, "downloaded-" + name)
            write(path, body)
            run([kelpack, "verify", path], work, "kelpack verify of a download of " + name)
            if name != "plain.exe":
                run([osslsigncode, "verify", "-CAfile", "cert.pem", "-in", path], work,
                    "osslsigncode verify of a download of " + name)
        if a.wine_run:
            log = os.path.join(work, "engine.log")
            subprocess.run([a.wine_run, os.path.join(work, "downloaded-signed.exe")], cwd=work,
                           capture_output=True, timeout=120)
            logged = read(log).decode(errors="replace").splitlines()[0] if os.path.exists(log) else ""
            if "campaign=spring" not in logged.split(" "):
                fail(f"under Wine the engine did not get the tag: {logged!r}")
        else:
            print("note: no Wine; the Loader's reading of a download was not run")
    finally:
        server.stop()

    # ---- 4. More clients than descriptors ------------------------------------------
    # The server takes as many connections as its descriptor limit leaves
    # room for and lets the others wait in the listen queue: it neither spins
    # on a failing accept nor fails the downloads it took, and the waiting
    # clients are served once others leave.
    small = Server(kelpack, dist, "--threads", "1", "--timeout", "60", descriptors=64)
    try:
        clients = [socket.create_connection(("127.0.0.1", small.port)) for _ in range(48)]
        time.sleep(0.5)
        before = small.cpu_seconds()
        time.sleep(1.5)
        spent = small.cpu_seconds() - before
        if spent > 0.3:
            fail(f"with more clients than descriptors the server spent {spent:.2f} s of CPU in 1.5 s")
        for c in (clients[0], clients[-1]):
            c.sendall(b"GET /plain.exe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        clients[0].settimeout(10)
        answer = b""
        while part := clients[0].recv(65536):
            answer += part
        expect("a download on a connection the server took", answer.endswith(plain) and b" 200 " in answer[:20],
               True)
        for c in clients[1:-1]:
            c.close()
        clients[-1].settimeout(10)
        answer = b""
        while part := clients[-1].recv(65536):
            answer += part
        expect("a download on a connection that waited", answer.endswith(plain) and b" 200 " in answer[:20], True)
        clients[0].close()
        clients[-1].close()
    finally:
        small.stop()
    if failures:
        return 1
    print("kelpack serve: plans, downloads, ranges, answers and faults as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
