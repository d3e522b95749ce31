#!/usr/bin/env python3
"""A board of its own make: the bootloader's side of the protocol over
loopback UDP, written apart from board-sim and from the loader (its own
frame parser, record decoder, flash model and CRC), so that the two cannot
share a mistake. It can misbehave on purpose.

It prints "udp 127.0.0.1:PORT" once it is ready; on SIGTERM or SIGINT
"requests version=N erase=N program=N verify=N run=N", then writes --dump
FILE (the 5 MiB flash from 0x9D000000) if asked. The line also counts the
data records programmed ("records=N") and the data bytes programmed over a
byte that was no longer erased since the last erase ("overwrites=N"): flash
programmed twice without an erase between.

  --silent                never answers (a board that is not in its bootloader)
  --load FILE             the flash starts as FILE (a dump of an earlier run)
  --write-ms MS           a program request takes MS ms to write, and whatever
                          arrives meanwhile is lost; the reply follows the write
  --erase-ms MS           an erase takes MS ms; what arrives meanwhile waits
  --duplicate-program N   the N-th program request is acknowledged at once,
                          before its write, and again once written
  --wrong-crc             every verify reply carries a CRC one off the right one
  --verify-payload HEX    the payload of every verify reply (default: the
                          board's CRC, low byte first); "" sends none
  --cut-after N           the power goes after N program requests: the next one
                          is neither written nor answered, and the board stops
                          (the same line, then the dump) as if stopped
  --tear                  with --cut-after: the next request's first data record
                          is half written before the power goes
  --log-requests          a line per request ("request erase", "request
                          program 11", ...)
  --records FILE          writes every record of every program request to
                          FILE, one a line in hex, in the order they came
"""
import argparse
import signal
import socket
import sys
import time

SOH, EOT, DLE = 0x01, 0x04, 0x10
FLASH_BASE, FLASH_SIZE = 0x9D000000, 0x500000
NAMES = {1: "version", 2: "erase", 3: "program", 4: "verify", 5: "run"}


def crc_table():
    table = []
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        table.append(crc & 0xFFFF)
    return table


TABLE = crc_table()


def crc16(data):
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ TABLE[(crc >> 8) ^ byte]
    return crc


def frame(body):
    out = bytearray([SOH])
    crc = crc16(body)
    for byte in bytes(body) + bytes([crc & 0xFF, crc >> 8]):
        if byte in (SOH, EOT, DLE):
            out.append(DLE)
        out.append(byte)
    out.append(EOT)
    return bytes(out)


def unframe(datagram):
    """The body of the first whole frame with a good CRC, or None."""
    body, escaped, started = bytearray(), False, False
    for byte in datagram:
        if escaped:
            body.append(byte)
            escaped = False
        elif byte == SOH:
            body, started = bytearray(), True
        elif byte == DLE:
            escaped = True
        elif byte == EOT:
            if started and len(body) >= 3 and crc16(body[:-2]) == body[-2] | body[-1] << 8:
                return bytes(body[:-2])
            started = False
        else:
            body.append(byte)
    return None


class Flash:
    def __init__(self, image=None):
        self.bytes = bytearray(image) if image else bytearray(b"\xff" * FLASH_SIZE)
        self.upper = 0
        self.records = 0
        self.overwrites = 0

    @staticmethod
    def index(address):
        # 0x1D000000, 0x9D000000 and 0xBD000000 name the same byte.
        offset = (address & 0x1FFFFFFF) - (FLASH_BASE & 0x1FFFFFFF)
        return offset if 0 <= offset < FLASH_SIZE else None

    def program(self, records, taken=None, tear=False):
        """Writes the records of one request; the number of records. With
        `tear`, only the first half of the first data record, then stops."""
        at, count = 0, 0
        while at + 5 <= len(records):
            n, offset, rtype = records[at], records[at + 1] << 8 | records[at + 2], records[at + 3]
            data = records[at + 4:at + 4 + n]
            if taken is not None:
                taken.append(bytes(records[at:at + 5 + n]).hex().upper())
            if (sum(records[at:at + 5 + n]) & 0xFF) != 0:
                print("bad checksum in record %d" % count, file=sys.stderr, flush=True)
            at += n + 5
            count += 1
            if rtype == 0x04:
                self.upper = (data[0] << 8 | data[1]) << 16
            elif rtype == 0x02:
                self.upper = (data[0] << 8 | data[1]) << 4
            elif rtype == 0x00:
                if tear:
                    data = data[:max(1, len(data) // 2)]
                self.records += 1
                for k, byte in enumerate(data):
                    i = self.index(self.upper + offset + k)
                    if i is not None:
                        if self.bytes[i] != 0xFF:
                            self.overwrites += 1
                        self.bytes[i] &= byte  # NOR flash: programming only clears bits
                if tear:
                    return count
            else:
                self.upper = 0
        return count

    def crc(self, start, length):
        # Bytes outside the flash read as erased.
        offset = (start & 0x1FFFFFFF) - (FLASH_BASE & 0x1FFFFFFF)
        data = bytearray(b"\xff" * length)
        first, last = max(offset, 0), min(offset + length, FLASH_SIZE)
        if first < last:
            data[first - offset:last - offset] = self.bytes[first:last]
        return crc16(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--udp", default="127.0.0.1:0")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--load")
    parser.add_argument("--dump")
    parser.add_argument("--write-ms", type=float, default=0.0)
    parser.add_argument("--erase-ms", type=float, default=0.0)
    parser.add_argument("--duplicate-program", type=int, default=0)
    parser.add_argument("--wrong-crc", action="store_true")
    parser.add_argument("--verify-payload", default=None)
    parser.add_argument("--cut-after", type=int, default=-1)
    parser.add_argument("--tear", action="store_true")
    parser.add_argument("--log-requests", action="store_true")
    parser.add_argument("--records")
    args = parser.parse_args()
    host, _, port = args.udp.rpartition(":")
    if not host.startswith("127."):
        print("python_board: only 127.0.0.0/8 is served", file=sys.stderr)
        return 2

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, int(port)))
    sock.settimeout(0.1)
    # Ready only once a stop is taken: a test may stop it right after the banner.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    print("udp %s:%d" % sock.getsockname(), flush=True)

    def log(text):
        if args.log_requests:
            print(text, flush=True)

    def write_flash():
        """Spends --write-ms writing; what arrives meanwhile is lost."""
        if not args.write_ms:
            return
        time.sleep(args.write_ms / 1000.0)
        sock.setblocking(False)
        try:
            while True:
                sock.recvfrom(65536)
        except BlockingIOError:
            pass
        sock.settimeout(0.1)

    image = None
    if args.load:
        with open(args.load, "rb") as f:
            image = f.read()
    flash = Flash(image)
    earlier_records, earlier_overwrites = 0, 0  # of the flash an erase replaced
    taken = [] if args.records else None
    counts = {name: 0 for name in NAMES.values()}
    while not stopping:
        try:
            datagram, peer = sock.recvfrom(65536)
        except (socket.timeout, InterruptedError):
            continue
        body = unframe(datagram)
        if body is None or body[0] not in NAMES:
            continue
        code, name = body[0], NAMES[body[0]]
        counts[name] += 1
        if args.silent:
            log("request %s (silent)" % name)
            continue
        reply = bytes([code])
        if code == 1:
            reply = bytes([1, 2, 0])
        elif code == 2:
            earlier_records, earlier_overwrites = earlier_records + flash.records, earlier_overwrites + flash.overwrites
            log("request erase (started)")
            time.sleep(args.erase_ms / 1000.0)
            flash = Flash()
        elif code == 3:
            if args.cut_after >= 0 and counts[name] > args.cut_after:
                if args.tear:
                    flash.program(body[1:], tear=True)
                log("request program (power cut)")
                break
            if counts[name] == args.duplicate_program:
                sock.sendto(frame(reply), peer)
            records = flash.program(body[1:], taken)
            log("request program %d" % records)
            write_flash()
        elif code == 4:
            start = int.from_bytes(body[1:5], "little")
            length = int.from_bytes(body[5:9], "little")
            crc = flash.crc(start, length) ^ (1 if args.wrong_crc else 0)
            payload = bytes([crc & 0xFF, crc >> 8])
            if args.verify_payload is not None:
                payload = bytes.fromhex(args.verify_payload)
            reply = bytes([4]) + payload
        if code != 3:
            log("request %s" % name)
        if code != 5:
            sock.sendto(frame(reply), peer)
    earlier_records, earlier_overwrites = earlier_records + flash.records, earlier_overwrites + flash.overwrites
    print("requests " + " ".join("%s=%d" % (n, counts[n]) for n in NAMES.values()) +
          " records=%d overwrites=%d" % (earlier_records, earlier_overwrites), flush=True)
    if args.records:
        with open(args.records, "w") as f:
            f.writelines(line + "\n" for line in taken)
    if args.dump:
        with open(args.dump, "wb") as f:
            f.write(flash.bytes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
