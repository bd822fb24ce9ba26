#!/usr/bin/env python3
"""Independent reader of the player's flash image file (format in player/README.md).

Usage: read_flash_image.py IMAGE OUT
Writes OUT as the flash seen page by page: every page of every block, 528 bytes each,
in physical order, with blocks the map marks as never written given as 0xFF bytes.
Prints "blocks=N pages_per_block=P" on success; exits 1 on a malformed image.
"""
import os
import struct
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    image, out = sys.argv[1], sys.argv[2]
    size = os.path.getsize(image)
    with open(image, "rb") as f:
        if size < 16:
            print("image too short", file=sys.stderr)
            return 1
        f.seek(size - 16)
        magic, blocks, ppb, page_bytes = struct.unpack("<8sIHH", f.read(16))
        if magic != b"AVNAND01" or page_bytes != 528:
            print("not a flash image", file=sys.stderr)
            return 1
        block_bytes = ppb * page_bytes
        if size != blocks * block_bytes + blocks + 16:
            print("image length does not match its geometry", file=sys.stderr)
            return 1
        f.seek(blocks * block_bytes)
        block_map = f.read(blocks)
        with open(out, "wb") as o:
            for b in range(blocks):
                if block_map[b] == 0:
                    o.write(b"\xff" * block_bytes)
                elif block_map[b] == 1:
                    f.seek(b * block_bytes)
                    o.write(f.read(block_bytes))
                else:
                    print("bad map entry for block %d" % b, file=sys.stderr)
                    return 1
    print("blocks=%d pages_per_block=%d" % (blocks, ppb))
    return 0


if __name__ == "__main__":
    sys.exit(main())
