/*
 * Turns the command line into CSimOptions through a CLI11 table whose callbacks check each value
 * and store it. Parse builds the table with AddOptions, runs it, and then makes the checks that
 * need several options at once. The callbacks write through references into the result being
 * built, so that object must outlive the parse. A bad value is thrown as CLI::ValidationError,
 * which Parse catches and turns into a result with the usage status; ParseOptions prints it.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "sim/system_help.h"

namespace {

constexpr int EXIT_USAGE = 2;

// Accepts `text` only if all of it is a number no larger than `max`; otherwise `value` is left
// untouched. In base 16 both "4D8" and "0x4D8" give 1240.
bool ParseUnsigned(const std::string& text, int base, uint64_t max, uint64_t& value) {
  // strtoull accepts signs and wraps "-1" to the largest value, which would pass where `max` is
  // UINT64_MAX, so a leading sign is refused here.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // On overflow strtoull returns its largest value, which is also a valid result; only errno tells
  // the two apart, and strtoull does not clear it on success.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  // The end pointer must stand on the terminator: "12x" stops at the x and is refused rather than
  // read as 12.
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

// Splits at the first dot and writes to `board` only when both halves are valid. "2.0" gives 2 and
// 0, "2." fails on its empty second half, and "2.0.1" fails because "0.1" is not a whole number.
bool ParseVersion(const std::string& text, CBoardConfig& board) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  uint64_t a = 0;
  uint64_t b = 0;
  if (!ParseUnsigned(text.substr(0, dot), 10, 255, a) || !ParseUnsigned(text.substr(dot + 1), 10, 255, b)) return false;
  board.nVersionMajor = static_cast<uint8_t>(a);
  board.nVersionMinor = static_cast<uint8_t>(b);
  return true;
}

/// Builds the option table on an app; the values land in `o`. Every option
/// takes its value as text and checks it here, so that each mistake gets the
/// board's own message ("--drop-every: expected a number, got 'x'").
class COptionTable {
 public:
  explicit COptionTable(CLI::App& app) : m_app(app) {}

  // Wraps Value with the conversion and the range check. The lambda runs during app.parse, long
  // after this call has returned, so it holds its own copies of the name, the limits and `store`.
  CLI::Option* Number(const std::string& name, const std::string& help, uint64_t max, int base,
                      std::function<void(uint64_t)> store) {
    return Value(name, "N", help, [name, max, base, store](const std::string& text) {
      uint64_t v = 0;
      if (!ParseUnsigned(text, base, max, v))
        throw CLI::ValidationError(name, "expected a number" + (text.empty() ? "" : ", got '" + text + "'"));
      store(v);
    });
  }
  // `out` is captured by reference and must still exist when the app parses; it keeps its default
  // when the option is not given. The UINT32_MAX limit makes the narrowing cast lossless.
  CLI::Option* U32(const std::string& name, const std::string& help, uint32_t& out, int base = 10) {
    return Number(name, help, UINT32_MAX, base, [&out](uint64_t v) { out = static_cast<uint32_t>(v); })
        ->type_name(base == 16 ? "HEX" : "N");
  }
  /// An option with one value; an empty or missing value is passed on as "".
  CLI::Option* Value(const std::string& name, const std::string& typeName, const std::string& help,
                     std::function<void(const std::string&)> store) {
    // Accepting zero values lets a bare option reach the callback, which then words the complaint
    // itself. When an option is repeated the last value wins, so "--seed 1 --seed 2" stores 2.
    return m_app.add_option_function<std::string>(name, std::move(store), help)
        ->type_name(typeName)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

 private:
  CLI::App& m_app;
};

/// Throws a usage error unless `text` is non-empty.
void Require(const std::string& name, const std::string& text, const std::string& what) {
  if (text.empty()) throw CLI::ValidationError(name, "expected " + what);
}

// One long table of options, each a few lines; splitting it would only
// scatter the command line's description.
void AddOptions(CLI::App& app, CSimOptions& o, COptionTable& t, std::vector<CLI::Option*>& transports) {
  const std::string transport = "Transport (exactly one)";
  const std::string linuxTransport = LinuxTransportGroup(transport);
  // The transport options are collected in `transports` so that Parse can count them; one added
  // without being collected would escape the "exactly one" check.
  transports.push_back(t.Value("--udp", "ADDR[:PORT]",
                               "Bind a 127.0.0.0/8 address (default port\n"
                               "6234, 0 = any free); prints 'udp ADDR:PORT'.\n"
                               "Other addresses: exit status 2",
                               [&o](const std::string& v) {
                                 // Require throws before anything is stored, so an empty value
                                 // never selects a transport.
                                 Require("--udp", v, "ADDR[:PORT]");
                                 o.eTransport = ETransportKind::UDP;
                                 o.strUdpEndpoint = v;
                               })
                           ->group(transport));
  transports.push_back(
      app.add_flag_callback(
             "--pty", [&o] { o.eTransport = ETransportKind::PTY; }, "A raw pseudo-terminal; prints 'pty /dev/pts/N'")
          ->group(linuxTransport));
  transports.push_back(t.Value("--tty", "PATH",
                               "Serve an existing terminal, raw: a USB\n"
                               "gadget's /dev/ttyGS0, a pty an emulator\n"
                               "connects to. Opened again after a hang-up;\n"
                               "prints 'tty PATH'",
                               [&o](const std::string& v) {
                                 Require("--tty", v, "a terminal device");
                                 o.eTransport = ETransportKind::TTY;
                                 o.strDevicePath = v;
                               })
                           ->group(linuxTransport));
  transports.push_back(t.Value("--hid-tree", "DIR",
                               "A fake hidraw device under DIR (removed at\n"
                               "exit); prints 'hid-tree sysfs\n"
                               "DIR/sys/class/hidraw dev DIR/dev'",
                               [&o](const std::string& v) {
                                 Require("--hid-tree", v, "a folder");
                                 o.eTransport = ETransportKind::HID_TREE;
                                 o.strHidRoot = v;
                               })
                           ->group(linuxTransport));
  transports.push_back(t.Value("--hid-gadget", "PATH",
                               "The device side of a real USB HID gadget\n"
                               "(/dev/hidgN): 64-byte reports both ways;\n"
                               "prints 'hid-gadget PATH'",
                               [&o](const std::string& v) {
                                 Require("--hid-gadget", v, "a hidg device");
                                 o.eTransport = ETransportKind::HID_GADGET;
                                 o.strDevicePath = v;
                               })
                           ->group(linuxTransport));
  // Base 16 applies with or without a 0x prefix, so "10" means 16 here, unlike in the decimal
  // options below.
  t.U32("--vid", "Vendor ID of the --hid-tree device (default 4D8)", o.nVendorId, 16)->group(linuxTransport);
  t.U32("--pid", "Product ID of the --hid-tree device (default 3C)", o.nProductId, 16)->group(linuxTransport);

  const std::string board = "Board";
  t.Value("--version", "MAJOR.MINOR", "Version reply (default 2.0)", [&o](const std::string& v) {
     if (!ParseVersion(v, o.board)) throw CLI::ValidationError("--version", "expected MAJOR.MINOR, each 0..255");
   })->group(board);
  t.Number("--reply-code", "Every reply carries code N", 255, 10, [&o](uint64_t v) {
     o.board.nReplyCode = static_cast<int>(v);
   })->group(board);
  t.Value("--corrupt-flash", "ADDR",
          "Invert the byte at ADDR (hex, any window)\n"
          "whenever a program request writes it, so\n"
          "that a verify fails",
          [&o](const std::string& v) {
            uint64_t address = 0;
            if (!ParseUnsigned(v, 16, UINT32_MAX, address))
              throw CLI::ValidationError("--corrupt-flash",
                                         "expected a number" + (v.empty() ? "" : ", got '" + v + "'"));
            // All three windows are accepted, since ClassifyAddress drops the window bits:
            // 1D000000, 9D000000 and BD000000 name the same byte. 9D500000 is the first address
            // past the end and is refused.
            if (ClassifyAddress(static_cast<uint32_t>(address)) != EAddressKind::FLASH)
              throw CLI::ValidationError("--corrupt-flash", v + " is not a flash address");
            // The address is stored as typed, window bits included, so a comparison with another
            // address has to reduce both to the same window first.
            o.board.nCorruptAddress = static_cast<uint32_t>(address);
            o.board.bCorruptFlash = true;
          })
      ->group(board);
  t.Value("--dump", "FILE", "Write the 5 MiB flash (from 0x9D000000)\nat exit", [&o](const std::string& v) {
     Require("--dump", v, "a file");
     o.strDumpPath = v;
   })->group(board);
  t.Number("--max-requests", "Stop after N requests (their replies sent)", UINT64_MAX, 10, [&o](uint64_t v) {
     o.nMaxRequests = v;
   })->group(board);
  // The older name, kept for scripts that use it.
  t.Number("--exit-after", "", UINT64_MAX, 10, [&o](uint64_t v) { o.nMaxRequests = v; })->group("");

  const std::string faults = "Faults on replies (replies counted from 1)";
  t.U32("--drop-every", "Drop every Nth reply", o.faults.nDropEvery)->group(faults);
  t.U32("--corrupt-every", "Flip one bit of every Nth reply", o.faults.nCorruptEvery)->group(faults);
  t.U32("--duplicate-every", "Send every Nth reply twice", o.faults.nDuplicateEvery)->group(faults);
  t.Number("--split", "Send replies in N-byte pieces (not with\n--hid-tree, --hid-gadget)", 65536, 10,
           [&o](uint64_t v) { o.timing.nSplit = static_cast<size_t>(v); })
      ->group(faults);
  // The limit is the one Shape clamps to, so a larger number is reported here instead of being cut
  // down silently.
  t.Number("--noise", "N random bytes before every reply frame\n(never 01, 04, 10)", MAX_NOISE, 10, [&o](uint64_t v) {
     o.faults.nNoise = static_cast<uint32_t>(v);
   })->group(faults);
  t.U32("--delay-ms", "Delay every reply by N ms", o.timing.nDelayMs)->group(faults);
  // A plain flag has no text to check, so it is bound to its field directly instead of going
  // through the table.
  app.add_flag("--silent", o.faults.bSilent, "Never reply")->group(faults);
  t.U32("--seed", "Seed for noise and flipped bits (default 1)", o.faults.nSeed)->group(faults);

  const std::string timing = "Timing";
  t.U32("--erase-ms", "An erase takes N ms", o.board.nEraseMs)->group(timing);
  t.U32("--write-us-per-byte", "Programming takes N us per data byte", o.board.nWriteUsPerByte)->group(timing);
  t.U32("--baud", "Model a serial line of N baud 8N1 (--pty,\n--tty only)", o.timing.nBaud)
      ->group(LinuxTransportGroup(timing));

  app.add_flag("--verbose,-v", o.bVerbose, "Log every request to stderr, with its\ntime since the start")
      ->group("Other");
}

/// The checks that concern several options at once.
std::string CheckCombination(const CSimOptions& o, size_t transports) {
  // The count covers repeats as well as mixtures: none at all, --udp with --pty, and --udp given
  // twice all end here.
  if (transports != 1) return "give exactly one of --udp, --pty, --tty, --hid-tree, --hid-gadget";
  const bool serial = o.eTransport == ETransportKind::PTY || o.eTransport == ETransportKind::TTY;
  // Zero means that no line is modelled, so an explicit "--baud 0" passes with any transport;
  // "--split 0" below is treated likewise.
  if (o.timing.nBaud != 0 && !serial) return "--baud models a serial line: --pty or --tty only";
  const bool hid = o.eTransport == ETransportKind::HID_TREE || o.eTransport == ETransportKind::HID_GADGET;
  if (o.timing.nSplit != 0 && hid) return "--split: a HID reply always travels in 64-byte reports";
  return "";
}

// Starts from a fresh result, so options stored before the mistake was found are not handed back,
// and bRun stays false.
CSimParseResult UsageError(const std::string& message) {
  CSimParseResult result;
  result.nExitStatus = EXIT_USAGE;
  result.strError = message;
  return result;
}

CSimParseResult Parse(int argc, char** argv) {
  CSimParseResult result;
  // The callbacks store through this reference, so the values are in `result` as soon as app.parse
  // returns.
  CSimOptions& o = result.options;
  CLI::App app{"A simulated board: the bootloader's side of the loader protocol.", "board-sim"};
  app.footer(HelpFooter());
  app.get_formatter()->column_width(32);
  // Words the table does not know are reported by name below.
  app.allow_extras();
  COptionTable table(app);
  // These pointers refer to options owned by `app` and are valid only while it exists.
  std::vector<CLI::Option*> transports;
  AddOptions(app, o, table, transports);
  // CLI::Success derives from CLI::ParseError, so its handler has to come first; otherwise --help
  // would be reported as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Prints the help text. The result keeps bRun false and status 0, so the program ends
    // successfully without starting a board.
    app.exit(e);
    return result;
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }
  // Only the first unknown word is named. This comes before the combination check, so a mistyped
  // transport such as "--upd" is reported by name and not as a missing transport.
  if (!app.remaining().empty()) return UsageError("unknown option '" + app.remaining().front() + "'");
  size_t given = 0;
  // count() tells how often an option was passed, not merely whether it was.
  for (const CLI::Option* option : transports) given += option->count();
  const std::string conflict = CheckCombination(o, given);
  if (!conflict.empty()) return UsageError(conflict);
  // Set only after every check has passed, so each earlier return tells the caller to exit.
  result.bRun = true;
  return result;
}

}  // namespace

CSimParseResult ParseOptions(int argc, char** argv) {
  const CSimParseResult result = Parse(argc, argv);
  // Only usage errors are printed here; after --help the text is already out and the status is 0.
  if (result.nExitStatus == EXIT_USAGE)
    std::fprintf(stderr, "board-sim: %s\n(see board-sim --help)\n", result.strError.c_str());
  return result;
}
