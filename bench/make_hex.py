#!/usr/bin/env python3
"""Writes an Intel HEX file of pseudo-random data for the benchmarks.

Data records of --record bytes from --base on, an extended linear address
record at the start and at every 64 KiB boundary, an end-of-file record;
with --blank-every N, every N-th 4 KiB page is erased flash (all 0xFF).
The bytes come from a fixed-seed generator, so a run is repeatable.
"""
import argparse
import random


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out")
    parser.add_argument("--size", type=lambda s: int(s, 0), default=1 << 20, help="data bytes (default 1 MiB)")
    parser.add_argument("--base", type=lambda s: int(s, 0), default=0x9D000000, help="first address")
    parser.add_argument("--record", type=int, default=16, help="data bytes per record (1..255)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--blank-every", type=int, default=0,
                        help="make every N-th 4 KiB page all 0xFF, as unused flash (0: none)")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    data = bytearray(rng.randbytes(args.size))
    if args.blank_every > 0:
        for page in range(0, args.size, 4096 * args.blank_every):
            data[page:page + 4096] = b"\xff" * len(data[page:page + 4096])
    lines = []

    def record(rtype, offset, payload):
        body = bytes([len(payload), offset >> 8, offset & 0xFF, rtype]) + payload
        lines.append(":%s%02X" % (body.hex().upper(), (-sum(body)) & 0xFF))

    upper = None
    pos = 0
    while pos < args.size:
        address = args.base + pos
        if address >> 16 != upper:
            upper = address >> 16
            record(0x04, 0, upper.to_bytes(2, "big"))
        # A record never crosses a 64 KiB boundary: its offset field would wrap.
        n = min(args.record, args.size - pos, 0x10000 - (address & 0xFFFF))
        record(0x00, address & 0xFFFF, data[pos:pos + n])
        pos += n
    record(0x01, 0, b"")
    with open(args.out, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
