#!/usr/bin/env python3
"""Writes three-images.ico: a 16 x 16 and a 48 x 48 32-bit bitmap and a
256 x 256 PNG, each a two-tone square, so the file is the same on every run."""
import os
import struct
import zlib


def dib(size, top, bottom):
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b''.join(bytes(bottom if y < size // 2 else top) * size for y in range(size))
    mask = bytes((size + 31) // 32 * 4 * size)
    return header + rows + mask


def png(size, top, bottom):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + bytes(top if y < size // 2 else bottom) * size for y in range(size))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


blue, green = (0xB0, 0x50, 0x30, 0xFF), (0x30, 0xA0, 0x40, 0xFF)   # BGRA
images = [(16, dib(16, blue, green)), (48, dib(48, blue, green)),
          (0, png(256, (0x30, 0x50, 0xB0, 0xFF), (0x40, 0xA0, 0x30, 0xFF)))]  # RGBA
offset = 6 + 16 * len(images)
out = struct.pack('<HHH', 0, 1, len(images))
for width, data in images:
    out += struct.pack('<BBBBHHII', width, width, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b''.join(data for _, data in images)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'three-images.ico'), 'wb') as f:
    f.write(out)
