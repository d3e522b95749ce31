#include "sim/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool ParseUnsigned(const char* text, int base, uint64_t max, uint64_t& value) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

bool ParseVersion(const char* text, CBoardConfig& board) {
  const char* dot = text != nullptr ? std::strchr(text, '.') : nullptr;
  if (dot == nullptr) return false;
  const std::string major(text, dot);
  uint64_t a = 0;
  uint64_t b = 0;
  if (!ParseUnsigned(major.c_str(), 10, 255, a) || !ParseUnsigned(dot + 1, 10, 255, b)) return false;
  board.nVersionMajor = static_cast<uint8_t>(a);
  board.nVersionMinor = static_cast<uint8_t>(b);
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: board-sim TRANSPORT [OPTIONS]\n"
         "A simulated board: the bootloader's side of the loader protocol.\n"
         "\n"
         "Transport (exactly one); the first stdout line names where to connect:\n"
         "  --udp ADDR[:PORT]      bind a 127.0.0.0/8 address (default port 6234, 0 = any free);\n"
         "                         prints 'udp ADDR:PORT'. Other addresses: exit status 2\n"
         "  --pty                  a raw pseudo-terminal; prints 'pty /dev/pts/N'\n"
         "  --hid-tree DIR         a fake hidraw device under DIR (removed at exit);\n"
         "                         prints 'hid-tree sysfs DIR/sys/class/hidraw dev DIR/dev'\n"
         "  --vid HEX, --pid HEX   IDs of the HID device (default 4D8, 3C)\n"
         "\n"
         "Board:\n"
         "  --version MAJOR.MINOR  version reply (default 2.0)\n"
         "  --reply-code N         every reply carries code N\n"
         "  --corrupt-flash ADDR   invert the byte at ADDR (hex, any window) whenever a program\n"
         "                         request writes it, so that a verify fails\n"
         "  --dump FILE            write the 5 MiB flash (from 0x9D000000) at exit\n"
         "  --max-requests N       stop after N requests (their replies sent)\n"
         "\n"
         "Faults on replies (replies counted from 1):\n"
         "  --drop-every N, --corrupt-every N, --duplicate-every N\n"
         "  --split N              send replies in N-byte pieces (not with --hid-tree)\n"
         "  --noise N              N random bytes before every reply frame (never 01, 04, 10)\n"
         "  --delay-ms N           delay every reply\n"
         "  --silent               never reply\n"
         "  --seed N               seed for noise and flipped bits (default 1)\n"
         "\n"
         "Timing:\n"
         "  --erase-ms N           an erase takes N ms\n"
         "  --write-us-per-byte N  programming takes N us per data byte\n"
         "  --baud N               model a serial line of N baud 8N1 (--pty only)\n"
         "\n"
         "  --verbose              log every request to stderr\n"
         "  --help\n"
         "\n"
         "Stops on SIGINT/SIGTERM; prints its statistics to stderr. Exit status: 0 stopped,\n"
         "1 the transport could not be set up, 2 usage.\n";
}

bool ParseOptions(int argc, char** argv, CSimOptions& o, std::string& error) {
  int transports = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](uint64_t max, uint64_t& out, int base = 10) {
      if (!ParseUnsigned(value, base, max, out)) {
        error = name + ": expected a number" + (value != nullptr ? std::string(", got '") + value + "'" : "");
        return false;
      }
      ++i;
      return true;
    };
    auto u32 = [&](uint32_t& out, int base = 10) {
      uint64_t v = 0;
      if (!number(UINT32_MAX, v, base)) return false;
      out = static_cast<uint32_t>(v);
      return true;
    };
    uint64_t v = 0;
    if (name == "--help" || name == "-h") {
      o.bHelp = true;
    } else if (name == "--udp") {
      if (value == nullptr) {
        error = "--udp: expected ADDR[:PORT]";
        return false;
      }
      o.eTransport = ETransportKind::UDP;
      o.strUdpEndpoint = value;
      ++transports;
      ++i;
    } else if (name == "--pty") {
      o.eTransport = ETransportKind::PTY;
      ++transports;
    } else if (name == "--hid-tree") {
      if (value == nullptr || *value == '\0') {
        error = "--hid-tree: expected a folder";
        return false;
      }
      o.eTransport = ETransportKind::HID;
      o.strHidRoot = value;
      ++transports;
      ++i;
    } else if (name == "--vid") {
      if (!u32(o.nVendorId, 16)) return false;
    } else if (name == "--pid") {
      if (!u32(o.nProductId, 16)) return false;
    } else if (name == "--version") {
      if (!ParseVersion(value, o.board)) {
        error = "--version: expected MAJOR.MINOR, each 0..255";
        return false;
      }
      ++i;
    } else if (name == "--reply-code") {
      if (!number(255, v)) return false;
      o.board.nReplyCode = static_cast<int>(v);
    } else if (name == "--corrupt-flash") {
      if (!u32(o.board.nCorruptAddress, 16)) return false;
      if (ClassifyAddress(o.board.nCorruptAddress) != EAddressKind::FLASH) {
        error = "--corrupt-flash: " + std::string(value) + " is not a flash address";
        return false;
      }
      o.board.bCorruptFlash = true;
    } else if (name == "--dump") {
      if (value == nullptr) {
        error = "--dump: expected a file";
        return false;
      }
      o.strDumpPath = value;
      ++i;
    } else if (name == "--max-requests" || name == "--exit-after") {
      if (!number(UINT64_MAX, o.nMaxRequests)) return false;
    } else if (name == "--drop-every") {
      if (!u32(o.faults.nDropEvery)) return false;
    } else if (name == "--corrupt-every") {
      if (!u32(o.faults.nCorruptEvery)) return false;
    } else if (name == "--duplicate-every") {
      if (!u32(o.faults.nDuplicateEvery)) return false;
    } else if (name == "--noise") {
      if (!number(MAX_NOISE, v)) return false;
      o.faults.nNoise = static_cast<uint32_t>(v);
    } else if (name == "--seed") {
      if (!u32(o.faults.nSeed)) return false;
    } else if (name == "--silent") {
      o.faults.bSilent = true;
    } else if (name == "--split") {
      if (!number(65536, v)) return false;
      o.timing.nSplit = static_cast<size_t>(v);
    } else if (name == "--delay-ms") {
      if (!u32(o.timing.nDelayMs)) return false;
    } else if (name == "--baud") {
      if (!u32(o.timing.nBaud)) return false;
    } else if (name == "--erase-ms") {
      if (!u32(o.board.nEraseMs)) return false;
    } else if (name == "--write-us-per-byte") {
      if (!u32(o.board.nWriteUsPerByte)) return false;
    } else if (name == "--verbose" || name == "-v") {
      o.bVerbose = true;
    } else {
      error = "unknown option '" + name + "'";
      return false;
    }
  }
  if (o.bHelp) return true;
  if (transports != 1) {
    error = "give exactly one of --udp, --pty, --hid-tree";
    return false;
  }
  if (o.timing.nBaud != 0 && o.eTransport != ETransportKind::PTY) {
    error = "--baud models a serial line: --pty only";
    return false;
  }
  if (o.timing.nSplit != 0 && o.eTransport == ETransportKind::HID) {
    error = "--split: a HID reply always travels in 64-byte reports";
    return false;
  }
  return true;
}
