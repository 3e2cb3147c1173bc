#!/usr/bin/env python3
"""Writes the fuzz seeds of this folder (run once; the outputs are committed).

pe/images/stub.exe  a 32-bit image: .text, .kelstub (raw data at 0x600), .kelarch,
                  a resource section with a version resource, a certificate
                  table of one entry at the end
pe/images/plus.dll  the same headers as PE32+ with no sections
pe/version/*.bin  version blocks: standard (one translation, 65-character
                  slots), two translations, a zero-length child
cmdline/trailers/*.bin  trailer tails: 8-bit, UTF-8 with mark, 16-bit, two openers
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def node(key, typ, vlen, value=b"", children=()):
    b = bytearray(6) + key.encode("utf-16-le") + b"\0\0"
    while len(b) % 4:
        b += b"\0"
    b += value
    for c in children:
        while len(b) % 4:
            b += b"\0"
        b += c
    struct.pack_into("<HHH", b, 0, len(b), vlen, typ)
    return bytes(b)


def string(key, text, slot=None):
    n = slot or len(text) + 1
    return node(key, 1, n, (text + "\0" * (n - len(text))).encode("utf-16-le"))


def block(tables, translations):
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10002, 0x30004, 0x10002, 0x30004,
                        0x3F, 0, 0x40004, 1, 0, 0, 0)
    t = [node(name, 1, 0, b"", strings) for name, strings in tables]
    tr = node("Translation", 0, 4 * len(translations),
              b"".join(struct.pack("<HH", a, c) for a, c in translations))
    return node("VS_VERSION_INFO", 0, 52, fixed,
                [node("StringFileInfo", 1, 0, b"", t), node("VarFileInfo", 1, 0, b"", [tr])])


standard = block([("000004b0", [string("ProductName", "KEL Setup", 65),
                                string("Arguments", "", 65),
                                string("FileVersion", "1.2.3.4")])], [(0, 0x4B0)])
two = block([("040904b0", [string("Arguments", "en")]),
             ("040704b0", [string("Arguments", "de")])], [(0x409, 0x4B0), (0x407, 0x4B0)])
zero = bytearray(standard)
struct.pack_into("<H", zero, 92, 0)


def rsrc(data, rva):
    # root -> type 16 -> name 1 -> language 0 -> data entry -> data
    b = bytearray(16 * 4 + 8 * 3 + 16)
    struct.pack_into("<HH", b, 12, 0, 1)
    struct.pack_into("<II", b, 16, 16, 0x80000000 | 24)
    struct.pack_into("<HH", b, 24 + 12, 0, 1)
    struct.pack_into("<II", b, 24 + 16, 1, 0x80000000 | 48)
    struct.pack_into("<HH", b, 48 + 12, 0, 1)
    struct.pack_into("<II", b, 48 + 16, 0, 72)
    struct.pack_into("<II", b, 72, rva + 88, len(data))
    b = b[:88] + data
    return bytes(b)


def image(plus=False, sections=True):
    pe = 0x80
    fixed = 112 if plus else 96
    opt = fixed + 16 * 8
    secs = []
    if sections:
        res = rsrc(standard, 0x4000)
        secs = [(b".text", 0x1000, b"\xc3" * 16), (b".kelstub", 0x2000, b"KELA" * 8),
                (b".kelarch", 0x3000, b"KELA" * 4), (b".rsrc", 0x4000, res)]
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, pe)
    struct.pack_into("<IHHIIIHH", b, pe, 0x4550, 0x8664 if plus else 0x14C, len(secs), 0, 0, 0, opt, 0x102)
    o = pe + 24
    struct.pack_into("<H", b, o, 0x20B if plus else 0x10B)
    struct.pack_into("<II", b, o + 32, 0x1000, 0x200)
    struct.pack_into("<II", b, o + 56, 0x5000, 0x400)
    struct.pack_into("<I", b, o + fixed - 4, 16)
    raw = 0x400
    body = bytearray()
    for i, (name, rva, data) in enumerate(secs):
        size = (len(data) + 0x1FF) & ~0x1FF
        h = o + opt + 40 * i
        struct.pack_into("<8sIIII", b, h, name, len(data), rva, size, raw)
        struct.pack_into("<I", b, h + 36, 0x40000040)
        body += data + b"\0" * (size - len(data))
        if name == b".rsrc":
            struct.pack_into("<II", b, o + fixed + 16, rva, len(data))
        raw += size
    b += body
    if sections:
        cert = struct.pack("<IHH", 16, 0x200, 2) + b"SIGNED!!"
        struct.pack_into("<II", b, o + fixed + 32, len(b), len(cert))
        b += cert
    return bytes(b)


def edata(rva, names):
    """An export directory at `rva`: one function per name at 0x1000 + 4 * i,
    the names in the order given (sorted, as a linker writes them)."""
    n = len(names)
    functions, table, ordinals = 40, 40 + 4 * n, 40 + 8 * n
    b = bytearray(ordinals + 2 * n)
    for i, name in enumerate(names):
        struct.pack_into("<I", b, functions + 4 * i, 0x1000 + 4 * i)
        struct.pack_into("<I", b, table + 4 * i, rva + len(b))
        struct.pack_into("<H", b, ordinals + 2 * i, i)
        b += name + b"\0"
    struct.pack_into("<I", b, 12, rva + len(b))
    b += b"engine.dll\0"
    struct.pack_into("<IIIIII", b, 16, 1, n, n, rva + functions, rva + table, rva + ordinals)
    return bytes(b)


def dll():
    pe = 0x80
    fixed, opt = 96, 96 + 16 * 8
    exports = edata(0x2000, [b"KelRunInstallerW@8", b"_KelRunInstallerW@8"])
    secs = [(b".text", 0x1000, b"\xc3" * 16, 0x60000020), (b".edata", 0x2000, exports, 0x40000040)]
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, pe)
    struct.pack_into("<IHHIIIHH", b, pe, 0x4550, 0x14C, len(secs), 0, 0, 0, opt, 0x2102)
    o = pe + 24
    struct.pack_into("<H", b, o, 0x10B)
    struct.pack_into("<II", b, o + 32, 0x1000, 0x200)
    struct.pack_into("<II", b, o + 56, 0x3000, 0x400)
    struct.pack_into("<I", b, o + fixed - 4, 16)
    struct.pack_into("<II", b, o + fixed, 0x2000, len(exports))
    raw = 0x400
    for i, (name, rva, data, flags) in enumerate(secs):
        size = (len(data) + 0x1FF) & ~0x1FF
        h = o + opt + 40 * i
        struct.pack_into("<8sIIII", b, h, name, len(data), rva, size, raw)
        struct.pack_into("<I", b, h + 36, flags)
        b += data + b"\0" * (size - len(data))
        raw += size
    return bytes(b)


def write(rel, data):
    path = os.path.join(here, "..", rel)
    with open(path, "wb") as f:
        f.write(data)


write("pe/images/stub.exe", image())
write("pe/images/plus.dll", image(plus=True, sections=False))
write("pe/images/engine.dll", dll())
write("pe/version/standard.bin", standard)
write("pe/version/two-translations.bin", two)
write("pe/version/zero-child.bin", bytes(zero))
write("cmdline/trailers/narrow.bin", b"x" * 40 + b"<|/tag:1|>")
write("cmdline/trailers/utf8-mark.bin", b"x" * 40 + b"\xef\xbb\xbf<|\xc3\xa9t\xc3\xa9|>")
write("cmdline/trailers/wide.bin", b"x" * 41 + "<|wide|>".encode("utf-16-le"))
write("cmdline/trailers/two-openers.bin", b"x" * 40 + b"<|a<|b|>")
