/*
 * Turns argv into a checked COptions, or into an exit status with an error text. ParseCommandLine
 * declares the options to CLI11, which writes most values straight into COptions; the USB IDs and
 * the UDP target arrive as text and are split afterwards by the Check functions. Those return an
 * error text, empty when the value is good, and wrap the Parse functions, which only say yes or
 * no. Errors leave through UsageError, so that the text and JSON modes treat them alike.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/help_text.h"
#include "cli/production_options.h"
#include "links/serial_link.h"

namespace {

/// Parses 1..4 hexadecimal digits with an optional 0x prefix.
bool ParseHexId(const std::string& text, uint32_t* value) {
  std::string digits = text;
  // "0x3C" becomes "3C". A bare "0x" is too short to be stripped and is refused below, because 'x'
  // is no hexadecimal digit.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  // Four digits give at most 0xFFFF, the width of a USB ID, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 4) return false;
  uint32_t result = 0;
  for (const char c : digits) {
    const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
    if (nibble < 0) return false;
    // For "4D8": 4, then 4*16 + 13 = 77, then 77*16 + 8 = 1240, which is 0x4D8.
    result = result * 16 + static_cast<uint32_t>(nibble);
  }
  *value = result;
  return true;
}

// One row per command; ParseCommandLine makes a CLI11 subcommand of each. bTakesFile adds a
// required FILE argument.
struct CCommandInfo {
  const char* name;
  Command command;
  bool bTakesFile;
  const char* description;
};

const CCommandInfo COMMANDS[] = {
    {"program", Command::PROGRAM, true, "Erase the flash, program FILE and verify it (the full run)"},
    {"erase", Command::ERASE, false, "Erase the flash"},
    {"write", Command::WRITE, true, "Program FILE alone, without erasing or verifying"},
    {"verify", Command::VERIFY, true, "Compare the board's CRC of the image range with FILE's"},
    {"version", Command::VERSION, false,
     "Connect and print the bootloader version (every command reads it when it connects)"},
    {"start", Command::START, false, "Tell the bootloader to run the application"},
    {"info", Command::INFO, true, "Print FILE's image start, length and CRC-16; opens no link"},
    {"list", Command::LIST, false, "List HID devices (node, VID:PID, name) and serial ports"},
};

// Also true for an empty string, where the search finds nothing either.
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// Prints a usage error the way CLI11 would, or leaves it to the JSON result.
CParseResult UsageError(const std::string& message, bool bJson) {
  // bRun stays false, which makes main return the status without running a command. In JSON mode
  // nothing is printed here, because main puts strError into a result object.
  CParseResult result;
  result.nExitStatus = 2;
  result.strError = message;
  result.bJson = bJson;
  if (!bJson) std::fprintf(stderr, "loader: %s\nRun with --help for more information.\n", message.c_str());
  return result;
}

}  // namespace

bool UsbGivenBlank(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 6 is the length of "--usb=", so for a bare "--usb=" the rest is the empty string, which
    // counts as blank.
    if (std::strncmp(argv[i], "--usb=", 6) == 0 && IsBlank(argv[i] + 6)) return true;
    // Catches the value given as a separate word. With --usb as the last word there is no next
    // argument, and it means the default IDs.
    if (std::strcmp(argv[i], "--usb") == 0 && i + 1 < argc && IsBlank(argv[i + 1])) return true;
  }
  return false;
}

std::string CheckSerialDevice(const std::string& device) {
  if (IsBlank(device))
    return std::string("--serial: the device is empty; name the port, e.g. --serial ") + SerialPortExample();
  return "";
}

std::string CheckUdpTarget(const std::string& target, std::string* host, uint16_t* port) {
  if (IsBlank(target)) return "--udp: the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7";
  // An IPv6 address such as "::1" has more than one colon and would otherwise get the less telling
  // message about the port.
  if (target.find('[') != std::string::npos || std::count(target.begin(), target.end(), ':') > 1)
    return "--udp: the board's address must be IPv4 (HOST[:PORT]), got \"" + target + "\"";
  if (!ParseUdpTarget(target, host, port))
    return "--udp: expected HOST[:PORT] with a port of 1 to 65535, got \"" + target + "\"";
  return "";
}

std::string CheckUsbIds(const std::string& ids, uint32_t* vendorId, uint32_t* productId) {
  if (!ParseUsbIds(ids, vendorId, productId))
    return "--usb: expected hexadecimal VID:PID, e.g. 4D8:3C, got \"" + ids + "\"";
  return "";
}

bool ParseUsbIds(const std::string& text, uint32_t* vendorId, uint32_t* productId) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  uint32_t vid = 0;
  uint32_t pid = 0;
  // Both halves go into locals first, so the caller's IDs stay untouched on failure. A second
  // colon ends up in the product half and is refused there as a non-hexadecimal character.
  if (!ParseHexId(text.substr(0, colon), &vid) || !ParseHexId(text.substr(colon + 1), &pid)) return false;
  *vendorId = vid;
  *productId = pid;
  return true;
}

bool ParseUdpTarget(const std::string& text, std::string* host, uint16_t* port) {
  // Without a colon this is npos, and substr then takes the whole text as the host.
  const size_t colon = text.rfind(':');
  std::string name = text.substr(0, colon);
  uint16_t number = DEFAULT_UDP_PORT;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // Checked before std::stoul, which would accept a sign or leading blanks and throw on no
    // digits or too large a number. Five digits reach 99999 at most, so the conversion cannot
    // throw; "70000" gets through here and is refused by the range test.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    number = static_cast<uint16_t>(value);
  }
  // The split is at the last colon, so "a:b:80" leaves "a:b" as the name, which is refused.
  if (name.empty() || name.find(':') != std::string::npos) return false;
  *host = name;
  *port = number;
  return true;
}

CParseResult ParseCommandLine(int argc, char** argv) {
  // Known before parsing, so that even a usage error can be reported in JSON.
  bool bJsonAsked = false;
  // Needed because parsing may fail before CLI11 has set options.bJson.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) bJsonAsked = true;

  // CLI11 keeps references to these fields and writes to them during app.parse, so the object has
  // to outlive the parse.
  COptions options;
  CLI::App app{
      "Programs an Intel HEX image into a board's flash through its bootloader,\n"
      "over USB HID, a serial port or UDP.",
      "loader"};
  app.set_version_flag("--version", std::string("loader ") + LOADER_VERSION + " (commit " + LOADER_COMMIT + ")",
                       "Print the version and the commit of this build");
  app.footer(HelpFooter());
  // Exactly one command must be given.
  app.require_subcommand(1);
  // CLI11 reads "/x" as an option on Windows by default; a file or port
  // name may begin with '/' on every system.
  app.allow_windows_style_options(false);

  std::string usbIds;
  std::string udpTarget;
  // expected(0, 1) makes the value optional: --usb alone leaves usbIds empty and the default IDs
  // in force.
  CLI::Option* usb = app.add_option("--usb", usbIds,
                                    "USB HID link (the default), optionally with hexadecimal IDs "
                                    "[default: 4D8:3C]")
                         ->expected(0, 1)
                         ->type_name("[VID:PID]")
                         ->group("Link");
  CLI::Option* serial = app.add_option("--serial", options.strSerialDevice,
                                       std::string("Serial link on DEVICE, e.g. ") + SerialPortExample())
                            ->type_name("DEVICE")
                            ->group("Link");
  // needs(serial) turns --baud without --serial into a parse error.
  app.add_option("--baud", options.nBaud, "Serial rate: 9600, 19200, 38400, 57600 or 115200")
      ->type_name("N")
      ->default_str("115200")
      ->check(CLI::IsMember({9600u, 19200u, 38400u, 57600u, 115200u}))
      ->needs(serial)
      ->group("Link");
  CLI::Option* udp =
      app.add_option("--udp", udpTarget, "UDP link to the board at HOST (IPv4 or a name), port 6234 by default")
          ->type_name("HOST[:PORT]")
          ->group("Link");
  app.add_option("--hid-sysfs-root", options.strHidSysfsRoot,
                 "Where hidraw devices are looked for (for tests with a fake tree)")
      ->type_name("DIR")
      ->default_str(DEFAULT_HID_SYSFS_ROOT)
      ->group("Testing");
  app.add_option("--hid-dev-root", options.strHidDevRoot, "Where hidraw nodes are opened (for tests with a fake tree)")
      ->type_name("DIR")
      ->default_str(DEFAULT_HID_DEV_ROOT)
      ->group("Testing");

  CLI::Option* quiet =
      app.add_flag("--quiet,-q", options.bQuiet, "Print nothing on success; failures on stderr")->group("Output");
  CLI::Option* json =
      app.add_flag("--json", options.bJson, "One JSON object per line for every event (keys below)")->group("Output");
  quiet->excludes(json);
  app.add_option("--timeout-scale", options.dTimeoutScale, "Multiply every request interval by X (slow boards)")
      ->type_name("X")
      ->default_str("1")
      ->check(CLI::Range(MIN_TIMEOUT_SCALE, MAX_TIMEOUT_SCALE))
      ->group("Output");

  for (const CCommandInfo& info : COMMANDS) {
    CLI::App* sub = app.add_subcommand(info.name, info.description);
    // Link and output options may also follow the command.
    sub->fallthrough();
    sub->footer(ExitStatusTable());
    // The commands that take a file share strFile; only one command can be given, so they do not
    // overwrite each other.
    if (info.bTakesFile) sub->add_option("FILE", options.strFile, "Intel HEX file")->required();
    if (info.command == Command::PROGRAM)
      sub->add_flag("--start", options.bStart, "Run the application after \"Verification successfull\"");
    // Runs inside app.parse when its command was given; this is what sets options.command.
    sub->callback([&options, command = info.command] { options.command = command; });
  }
  RegisterProductionOptions(app, options);

  // CLI11 reports help and version requests as exceptions too. CLI::Success derives from
  // CLI::ParseError, so its handler has to come first, or --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help, COMMAND --help and --version: CLI11 prints them, status 0.
    CParseResult result;
    result.nExitStatus = app.exit(e);
    return result;
  } catch (const CLI::ParseError& e) {
    // A misspelt command is left over as an extra word; name it rather than
    // saying only that a command is required.
    if (app.get_subcommands().empty() && !app.remaining().empty())
      return UsageError("unknown command '" + app.remaining().front() + "'", bJsonAsked);
    return UsageError(e.what(), bJsonAsked);
  }

  // NaN passes every range check and would then become an undefined interval.
  if (!std::isfinite(options.dTimeoutScale))
    return UsageError("--timeout-scale: expected a number from 0.01 to 1000", options.bJson);
  // An empty value is what an unset variable in a script gives ("--serial
  // $PORT"): refused here, before any device is looked for, so that nothing
  // nobody named is ever opened.
  if (serial->count() > 0) {
    // Serial is looked at first, then UDP, then USB. Without --serial or --udp, linkType keeps its
    // default, LINK_USB.
    const std::string error = CheckSerialDevice(options.strSerialDevice);
    if (!error.empty()) return UsageError(error, options.bJson);
    options.linkType = LINK_SERIAL;
  } else if (udp->count() > 0) {
    options.linkType = LINK_ETHERNET;
    // For "--udp board" this stores the host "board" and port 6234.
    const std::string error = CheckUdpTarget(udpTarget, &options.strUdpHost, &options.nUdpPort);
    if (!error.empty()) return UsageError(error, options.bJson);
  } else if (usb->count() > 0 && UsbGivenBlank(argc, argv)) {
    // Has to be tested before the branch below: an empty value leaves usbIds empty, just like
    // --usb alone, and the default device would be used.
    return UsageError(USB_BLANK_ERROR, options.bJson);
  } else if (usb->count() > 0 && !usbIds.empty()) {
    const std::string error = CheckUsbIds(usbIds, &options.nVendorId, &options.nProductId);
    if (!error.empty()) return UsageError(error, options.bJson);
  }
  // Several boards, a report, a watch: every link option given is checked.
  const std::string productionError = FinishProductionOptions(app, argc, argv, options);
  if (!productionError.empty()) return UsageError(productionError, options.bJson);

  // The one place that sets bRun; each earlier return leaves it false.
  CParseResult result;
  result.bRun = true;
  result.bJson = options.bJson;
  result.options = options;
  return result;
}
