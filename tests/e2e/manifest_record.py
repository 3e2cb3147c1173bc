#!/usr/bin/env python3
"""Rewrites the KelEngineManifestVersions record of an engine DLL: the two
32-bit values at the RVA its export names, found through the export table
and the section table. Usage: manifest_record.py IN OUT OLDEST NEWEST"""
import struct
import sys


def main():
    source, target, oldest, newest = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    image = bytearray(open(source, "rb").read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    export_rva = struct.unpack_from("<I", image, pe + 24 + 96)[0]

    def offset(rva):
        for i in range(sections):
            at = table + 40 * i
            size, address, raw_size, raw = struct.unpack_from("<IIII", image, at + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        sys.exit("RVA 0x%X is in no section" % rva)

    directory = offset(export_rva)
    names, functions, name_table, ordinals = struct.unpack_from("<IIII", image, directory + 24)
    for i in range(names):
        name_at = offset(struct.unpack_from("<I", image, offset(name_table) + 4 * i)[0])
        name = bytes(image[name_at:image.index(0, name_at)])
        if name == b"KelEngineManifestVersions":
            ordinal = struct.unpack_from("<H", image, offset(ordinals) + 2 * i)[0]
            rva = struct.unpack_from("<I", image, offset(functions) + 4 * ordinal)[0]
            struct.pack_into("<II", image, offset(rva), oldest, newest)
            open(target, "wb").write(image)
            return
    sys.exit("no KelEngineManifestVersions export")


main()
