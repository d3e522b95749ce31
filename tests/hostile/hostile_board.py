#!/usr/bin/env python3
"""A hostile board: the bootloader's side of the protocol, written apart from
board-sim (its own frame parser, flash model and CRC), misbehaving on purpose.

It answers on a loopback UDP port and prints "udp 127.0.0.1:PORT" once it is
ready. Faults:
  --write-ms MS           a program request takes MS ms to write, and whatever
                          arrives meanwhile is lost; the reply follows the write
  --duplicate-program N   the N-th program request is acknowledged at once,
                          before its write, and again once written
  --verify-payload HEX    the payload of every verify reply (default: the
                          board's CRC, low byte first); "" sends none
Stops on SIGTERM or SIGINT, then writes --dump FILE (the 5 MiB flash from
0x9D000000) if asked.
"""
import argparse
import signal
import socket
import sys
import time

SOH, EOT, DLE = 0x01, 0x04, 0x10
FLASH_BASE, FLASH_SIZE = 0x9D000000, 0x500000


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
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
    """The body of the first well-formed frame in a datagram, or None."""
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
        else:
            body.append(byte)
    return None


class Flash:
    def __init__(self):
        self.bytes = bytearray(b"\xff" * FLASH_SIZE)
        self.upper = 0

    def index(self, address):
        # 0x1D000000, 0x9D000000 and 0xBD000000 name the same byte.
        offset = (address & 0x1FFFFFFF) - (FLASH_BASE & 0x1FFFFFFF)
        return offset if 0 <= offset < FLASH_SIZE else None

    def program(self, records):
        at = 0
        while at + 5 <= len(records):
            count, offset, rtype = records[at], records[at + 1] << 8 | records[at + 2], records[at + 3]
            data = records[at + 4:at + 4 + count]
            at += count + 5
            if rtype == 0x04:
                self.upper = (data[0] << 8 | data[1]) << 16
            elif rtype == 0x02:
                self.upper = (data[0] << 8 | data[1]) << 4
            elif rtype == 0x00:
                for k, byte in enumerate(data):
                    i = self.index(self.upper + offset + k)
                    if i is not None:
                        self.bytes[i] &= byte  # NOR flash: programming only clears bits

    def crc(self, start, length):
        data = bytearray()
        for address in range(start, start + length):
            i = self.index(address)
            data.append(self.bytes[i] if i is not None else 0xFF)
        return crc16(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--udp", default="127.0.0.1:0")
    parser.add_argument("--duplicate-program", type=int, default=0)
    parser.add_argument("--write-ms", type=float, default=0.0)
    parser.add_argument("--verify-payload", default=None)
    parser.add_argument("--dump")
    args = parser.parse_args()
    host, _, port = args.udp.rpartition(":")
    if not host.startswith("127."):
        print("hostile_board: only 127.0.0.0/8 is served", file=sys.stderr)
        return 2

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, int(port)))
    sock.settimeout(0.2)
    print("udp %s:%d" % sock.getsockname(), flush=True)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    def write_flash():
        """Spends --write-ms writing; what arrives meanwhile is lost."""
        time.sleep(args.write_ms / 1000.0)
        sock.setblocking(False)
        try:
            while True:
                sock.recvfrom(65536)
        except BlockingIOError:
            pass
        sock.settimeout(0.2)

    flash, programs = Flash(), 0
    while not stopping:
        try:
            datagram, peer = sock.recvfrom(65536)
        except (socket.timeout, InterruptedError):
            continue
        body = unframe(datagram)
        if body is None:
            continue
        code, replies = body[0], []
        if code == 0x01:
            replies = [bytes([0x01, 2, 0])]
        elif code == 0x02:
            flash = Flash()
            replies = [bytes([0x02])]
        elif code == 0x03:
            programs += 1
            if programs == args.duplicate_program:
                sock.sendto(frame(bytes([0x03])), peer)
            flash.program(body[1:])
            write_flash()
            replies = [bytes([0x03])]
        elif code == 0x04:
            start = int.from_bytes(body[1:5], "little")
            length = int.from_bytes(body[5:9], "little")
            crc = flash.crc(start, length)
            payload = bytes([crc & 0xFF, crc >> 8]) if args.verify_payload is None else bytes.fromhex(args.verify_payload)
            replies = [bytes([0x04]) + payload]
        for reply in replies:
            sock.sendto(frame(reply), peer)
    if args.dump:
        with open(args.dump, "wb") as f:
            f.write(flash.bytes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
