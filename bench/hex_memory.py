#!/usr/bin/env python3
"""Peak memory of `loader info` on large HEX files.

The loader keeps a loaded file's records decoded and packed, not its text,
so its peak resident memory follows the data a run needs, not the size of
the file. This writes the files below into a temporary folder, runs
`loader info` on each and prints the peak resident set (from wait4) and the
wall time:

  window-1B    the whole 5 MiB flash window in 1-byte records (~63 MB of text:
               the worst shape a sensible file has)
  window-16B   the same window in the 16-byte records objcopy writes (~15 MB)
  boot-heavy   1 MiB in the window plus ~55 MB of records in the boot area,
               which are skipped at load

usage: bench/hex_memory.py BUILD_DIR
"""
import os
import random
import subprocess
import sys
import tempfile
import time

LIMIT_KIB = 32 * 1024


def record(rtype, offset, payload):
    body = bytes([len(payload), offset >> 8, offset & 0xFF, rtype]) + payload
    return ":%s%02X\n" % (body.hex().upper(), (-sum(body)) & 0xFF)


def write_window(path, record_size, base_upper=0x1D00, size=0x500000, seed=1):
    rng = random.Random(seed)
    with open(path, "w", newline="\n") as f:
        for upper in range(size >> 16):
            f.write(record(0x04, 0, (base_upper + upper).to_bytes(2, "big")))
            chunk = rng.randbytes(0x10000)
            lines = []
            for at in range(0, 0x10000, record_size):
                lines.append(record(0x00, at, chunk[at:at + record_size]))
            f.write("".join(lines))
        f.write(record(0x01, 0, b""))


def write_boot_heavy(path):
    write_window(path, 16, size=0x100000)
    with open(path, "a", newline="\n") as f:
        rng = random.Random(2)
        for _ in range(150):  # the boot area again and again, 16-byte records
            for upper in (0x1FC0, 0x1FC1):
                f.write(record(0x04, 0, upper.to_bytes(2, "big")))
                chunk = rng.randbytes(0x10000)
                f.write("".join(record(0x00, at, chunk[at:at + 16]) for at in range(0, 0x10000, 16)))
        f.write(record(0x01, 0, b""))


def measure(build, path):
    # Measured by a small helper: a child forked from this Python process
    # would count the interpreter's pages as its own peak.
    start = time.monotonic()
    run = subprocess.run([os.path.join(build, "bench", "loader_bench_peak_rss"),
                          os.path.join(build, "cli", "loader"), "info", path], capture_output=True, text=True)
    elapsed = time.monotonic() - start
    rss_kib = int(run.stderr.strip().splitlines()[-1].split()[1])
    return run.returncode, rss_kib, elapsed, run.stdout.strip()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    worst = 0
    with tempfile.TemporaryDirectory(prefix="loader-hex-memory-") as folder:
        files = [
            ("window-1B", lambda p: write_window(p, 1)),
            ("window-16B", lambda p: write_window(p, 16)),
            ("boot-heavy", write_boot_heavy),
        ]
        print("%-12s %10s %12s %8s  %s" % ("file", "size MB", "peak RSS MiB", "time s", "loader info"))
        for name, make in files:
            path = os.path.join(folder, name + ".hex")
            make(path)
            status, rss_kib, elapsed, out = measure(build, path)
            worst = max(worst, rss_kib)
            print("%-12s %10.1f %12.1f %8.2f  %s" %
                  (name, os.path.getsize(path) / 1e6, rss_kib / 1024, elapsed, out if status == 0 else "exit %d" % status))
    print("largest peak %.1f MiB (limit %d MiB)" % (worst / 1024, LIMIT_KIB // 1024))
    return 0 if worst < LIMIT_KIB else 1


if __name__ == "__main__":
    sys.exit(main())
