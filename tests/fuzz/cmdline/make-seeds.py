#!/usr/bin/env python3
"""Writes corpus/ of fuzz_tag_roundtrip (run once; the outputs are committed).
The file part of each seed is tests/data/pe/images/stub.exe, or other bytes
where named in corpus/README.md."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "..", "data", "pe", "images", "stub.exe"), "rb") as f:
    stub = f.read()


def seed(name, control, text_length, growth, pattern, body=stub):
    header = bytes([control]) + struct.pack("<I", text_length)[:3] + struct.pack("<I", growth)[:3]
    with open(os.path.join(here, "corpus", name), "wb") as f:
        f.write(header + bytes([len(pattern)]) + pattern + body)


ANSI, UTF8, UTF16, SIGNED, TWICE = 0, 1, 2, 4, 8
seed("ansi.bin", ANSI, 12, 70000, b"/campaign:42")
seed("utf8-signed.bin", UTF8 | SIGNED, 5, 0, "été".encode())
seed("utf16-twice.bin", UTF16 | TWICE, 10, 1, "café 😀".encode())
seed("long.bin", ANSI, 70000, 0, b"z")
seed("mark-before.bin", ANSI, 3, 65536, b"abc", stub + b"\xef\xbb\xbf")
seed("signed-mark-before.bin", ANSI | SIGNED, 8, 70000, b"abcdefgh", stub + b"\xef\xbb\xbf")
seed("not-pe.bin", UTF8, 4, 100, b"text", b"not a PE image")
