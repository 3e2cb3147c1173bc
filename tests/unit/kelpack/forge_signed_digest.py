#!/usr/bin/env python3
"""Forges a signed package the way someone without the key would: one byte of
the image changed, and the SHA-256 digest inside the signature rewritten to
the changed image's, the signature over it left as it was.

  forge_signed_digest.py SIGNED.exe OUT.exe
"""
import hashlib
import struct
import sys


def image_digest(data, checksum, entry, table):
    h = hashlib.sha256()
    h.update(data[:checksum])
    h.update(data[checksum + 4:entry])
    h.update(data[entry + 8:table])
    return h.digest()


def main():
    data = bytearray(open(sys.argv[1], "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    checksum = optional + 64
    entry = optional + (112 if magic == 0x20B else 96) + 4 * 8
    table = struct.unpack_from("<I", data, entry)[0]
    if table == 0:
        sys.exit(f"{sys.argv[1]}: not signed")
    stated = image_digest(data, checksum, entry, table)
    at = data.find(stated, table)
    if at < 0:
        sys.exit(f"{sys.argv[1]}: no SHA-256 image digest in the signature")
    data[0x50] ^= 0x20
    data[at:at + 32] = image_digest(data, checksum, entry, table)
    open(sys.argv[2], "wb").write(data)


if __name__ == "__main__":
    main()
