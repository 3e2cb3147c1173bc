#!/usr/bin/env python3
"""Flips one bit of a package's .kelstub compressed data so that the engine
entry still decodes without an error, to its own size and header, but to other
bytes: the damage that only the end of the stream gives away.

  engine_flip.py SETUP KELSTUB-OFFSET

KELSTUB-OFFSET is where the section's archive starts in SETUP. A candidate is
decoded as far as the entry goes, as a reader that stops after the entry
would. The first such flip from the stream's end is written into SETUP; the
exit status is 1 when no flip does that.
"""
import lzma
import struct
import sys


def main():
    path, start = sys.argv[1], int(sys.argv[2])
    data = bytearray(open(path, "rb").read())
    length = struct.unpack_from("<Q", data, start + 32)[0]
    props, dictionary = data[start + 72], struct.unpack_from("<I", data, start + 73)[0]
    lzma1 = {"id": lzma.FILTER_LZMA1, "lc": props % 9, "lp": props // 9 % 5, "pb": props // 45,
             "dict_size": max(dictionary, 4096)}

    def entry(stream, size=None):
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma1])
        if size is None:
            return decoder.decompress(bytes(stream))
        try:
            return decoder.decompress(bytes(stream), max_length=size)
        except lzma.LZMAError:
            return None

    stream = data[start + 77:start + length]
    whole = entry(stream)
    size = 64 + struct.unpack_from("<Q", whole, 16)[0]
    good = whole[:size]
    for at in range(len(stream) - 1, 0, -1):
        for bit in (0x01, 0x10, 0x80):
            stream[at] ^= bit
            got = entry(stream, size)
            stream[at] ^= bit
            if got is not None and len(got) == size and got[:64] == good[:64] and got != good:
                with open(path, "r+b") as f:
                    f.seek(start + 77 + at)
                    f.write(bytes([data[start + 77 + at] ^ bit]))
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
