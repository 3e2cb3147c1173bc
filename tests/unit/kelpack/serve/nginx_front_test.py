#!/usr/bin/env python3
"""The sample nginx front (tools/kelpack/doc/nginx-kelpack.conf) in front of a
real kelpack serve: downloads through it are the bytes `kelpack tag` writes,
byte ranges through it are slices of them, and a tag asked for again is
answered from nginx's cache without reaching kelpack serve. A relay between
the two counts the requests that reach the server.

  nginx_front_test.py --kelpack K --loader L --engine E --payload DIR --work DIR
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no cache of the modules below in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import nginx_front  # noqa: E402
import serve_test  # noqa: E402  (the server's own test, beside this one: its checks and its client)
from serve_test import expect, get, read, run  # noqa: E402


class Relay:
    """TCP from nginx to kelpack serve, counting the requests that pass (GET
    and HEAD have no body: each header's end is one request)."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, source, sink, count):
        tail = b""
        try:
            while data := source.recv(65536):
                if count:
                    seen = tail + data
                    ends = seen.count(b"\r\n\r\n")
                    with self.lock:
                        self.requests += ends
                    tail = seen[seen.rfind(b"\r\n\r\n") + 4:][-3:] if ends else seen[-3:]
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def count(self):
        with self.lock:
            return self.requests

    def close(self):
        self.listener.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    for name in ("kelpack", "loader", "engine", "payload", "work"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    if not nginx_front.nginx_program():
        print("SKIPPED: no nginx (scripts/bootstrap installs it)")
        return 0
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
    os.chmod(work, 0o755)  # nginx's workers write its cache as another user
    kelpack = a.kelpack
    run([kelpack, "build", "-o", "plain.exe", "--engine", a.engine, "--loader", a.loader, "--no-progress",
         a.payload], work, "build")
    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
         "-days", "2", "-subj", "/CN=kel-nginx-front-test"], work, "certificate")
    run([osslsigncode, "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", "plain.exe", "-out",
         os.path.join(dist, "signed.exe")], work, "sign")
    # Larger than nginx's buffers, so that its cache file is written in parts.
    big = read(os.path.join(work, "plain.exe")) + random.Random(5).randbytes(3 * 1024 * 1024)
    with open(os.path.join(dist, "big.exe"), "wb") as f:
        f.write(big)

    def tagged(name, text):
        copy = os.path.join(work, "copy.exe")
        shutil.copy(os.path.join(dist, name), copy)
        run([kelpack, "tag", copy, "--trailer", text], work, f"tag {name}")
        return read(copy)

    server = subprocess.Popen([kelpack, "serve", "--port", "0", dist], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    line = server.stdout.readline().decode()
    if "http://127.0.0.1:" not in line:
        server.kill()
        sys.exit(f"kelpack serve did not start: {line}{server.stderr.read().decode()}")
    server_port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
    relay = Relay(server_port)
    front_port = free_port()
    front = nginx_front.Front(os.path.join(work, "front"),
                              nginx_front.front_conf(os.path.join(work, "front"), front_port, relay.port, 2,
                                                     access_log=os.path.join(work, "front", "access.log")))
    try:
        seven, eight = tagged("big.exe", "campaign=7"), tagged("big.exe", "campaign=8")
        signed = tagged("signed.exe", "campaign=7")
        etag = get(server_port, "/big.exe?tag=campaign=7", method="HEAD")[1]["etag"]
        end = len(seven)
        # What is asked through the front, in this order; the answer, its
        # bytes, the requests that reached kelpack serve for it, and the
        # front's word on its cache (which it gives on 2xx answers only).
        cases = [
            ("a tag's first download", "/big.exe?tag=campaign=7", {}, 200, seven, 1, "MISS"),
            ("the same tag again", "/big.exe?tag=campaign=7", {}, 200, seven, 0, "HIT"),
            ("a range of it", "/big.exe?tag=campaign=7", {"Range": "bytes=100-199"}, 206, seven[100:200], 0, "HIT"),
            ("its trailer's bytes", "/big.exe?tag=campaign=7", {"Range": "bytes=-40"}, 206, seven[end - 40:], 0,
             "HIT"),
            ("a range If-Range its ETag", "/big.exe?tag=campaign=7", {"Range": "bytes=0-9", "If-Range": etag}, 206,
             seven[:10], 0, "HIT"),
            ("a range If-Range another ETag", "/big.exe?tag=campaign=7",
             {"Range": "bytes=0-9", "If-Range": '"other"'}, 200, seven, 0, "HIT"),
            ("a range of a tag not yet cached", "/big.exe?tag=campaign=8", {"Range": "bytes=2000000-2000999"}, 206,
             eight[2000000:2001000], 1, "MISS"),
            ("then the whole of that tag", "/big.exe?tag=campaign=8", {}, 200, eight, 0, "HIT"),
            ("a signed package tagged", "/signed.exe?tag=campaign=7", {}, 200, signed, 1, "MISS"),
            ("the package untagged", "/big.exe", {}, 200, big, 1, "MISS"),
            ("the package untagged again", "/big.exe", {}, 200, big, 0, "HIT"),
            ("a tag the server refuses", "/big.exe?tag=bad!", {}, 400, None, 1, None),
            ("the refused tag again", "/big.exe?tag=bad!", {}, 400, None, 0, None),
            ("a path that is no package", "/notes.txt", {}, 404, None, 0, None),
        ]
        for what, target, headers, status, body, reached, cache in cases:
            before = relay.count()
            got, answer, data = get(front_port, target, headers)
            expect(f"{what}: status", got, status)
            if body is not None:
                expect(f"{what}: the bytes", data, body)
            expect(f"{what}: requests that reached kelpack serve", relay.count() - before, reached)
            expect(f"{what}: the front's cache", answer.get("x-cache-status"), cache)
        expect("the front's ETag is kelpack serve's", get(front_port, "/big.exe?tag=campaign=7")[1].get("etag"),
               etag)
    finally:
        front.stop()
        relay.close()
        server.terminate()
        server.wait(timeout=10)
    if serve_test.failures:
        print(front.errors(), file=sys.stderr)
        return 1
    print("nginx front: downloads, ranges and its cache as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
