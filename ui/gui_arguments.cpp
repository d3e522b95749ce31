/*
 * Turns the dialog's command-line words into a checked CStartupLink and one file name, and words
 * the resulting link for display. ParseGuiArguments splits each option from its value and enforces
 * the rules between options, while TakeLinkValue checks the single value and stores it. Errors
 * travel as strings, an empty one meaning success, and parsing stops at the first. A --udp host is
 * resolved along the way, so parsing can wait on a name lookup.
 */
#include "ui/gui_arguments.h"

#include "cli/options/options.h"
#include "platform/format.h"
#include "platform/resolve.h"

namespace {

/// The option words the dialog takes, with the name of their value.
struct COptionName {
  const char* name;
  const char* valueName;
};
// Words are matched here exactly, without abbreviations. TakeLinkValue handles whatever is not
// --udp, --serial or --baud as --usb, so a new entry needs its own branch there.
const COptionName LINK_OPTIONS[] = {
    {"--udp", "HOST[:PORT]"},
    {"--serial", "DEVICE"},
    {"--baud", "N"},
    {"--usb", "VID:PID"},
};

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// One option word with its value taken from "--name=value" or the next word.
struct COptionWord {
  std::string strName;
  std::string strValue;
  // Tells "--usb" alone, which is accepted, from "--usb=", whose empty value is refused as blank.
  bool bHasValue = false;
};

/// Checks the value of one link option and stores it in `link`; the usage error otherwise.
std::string TakeLinkValue(const COptionWord& word, CStartupLink* link, HostResolver resolve) {
  const std::string& value = word.strValue;
  if (word.strName == "--udp") {
    std::string host;
    uint16_t port = 0;
    const std::string error = CheckUdpTarget(value, &host, &port);
    if (!error.empty()) return error;
    uint32_t networkOrder = 0;
    if (!resolve(host, &networkOrder)) return "--udp: cannot resolve host \"" + host + "\" to an IPv4 address";
    const auto* octets = reinterpret_cast<const uint8_t*>(&networkOrder);
    link->board.type = LINK_ETHERNET;
    link->board.strDevice = host;
    link->board.nUdpPort = port;
    link->nIpAddress = uint32_t(octets[0]) << 24 | uint32_t(octets[1]) << 16 | uint32_t(octets[2]) << 8 | octets[3];
  } else if (word.strName == "--serial") {
    const std::string error = CheckSerialDevice(value);
    if (!error.empty()) return error;
    link->board.type = LINK_SERIAL;
    link->board.strDevice = value;
  } else if (word.strName == "--baud") {
    return CheckBaud(value, &link->board.nBaud);
  } else {  // --usb
    link->board.type = LINK_USB;
    if (!word.bHasValue) return {};  // --usb alone: the dialog's own IDs
    if (IsBlank(value)) return USB_BLANK_ERROR;
    const std::string error = CheckUsbIds(value, &link->board.nVendorId, &link->board.nProductId);
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace

bool ParseGuiArguments(const std::vector<std::string>& args, CGuiArguments* out, std::string* error,
                       HostResolver resolve) {
  if (resolve == nullptr) resolve = ResolveIpv4;
  // Filled locally and copied to *out only at the end, so an error leaves the caller's value
  // untouched.
  CGuiArguments result;
  std::string linkOption;  // the first link option given
  bool bBaudGiven = false;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") {
      options = false;
      continue;
    }
    // A lone "-" counts as a file name, and so does every word after "--".
    if (!options || arg.size() < 2 || arg[0] != '-') {
      if (!result.strHexFile.empty()) {
        *error = "one HEX file at most: '" + result.strHexFile + "' and '" + arg + "'";
        return false;
      }
      result.strHexFile = arg;
      continue;
    }
    COptionWord word;
    // Only the first '=' splits the word, so a value may contain more of them; without one, substr
    // takes the whole word as the name.
    const size_t equals = arg.find('=');
    word.strName = arg.substr(0, equals);
    const COptionName* known = nullptr;
    for (const COptionName& option : LINK_OPTIONS)
      if (word.strName == option.name) known = &option;
    if (known == nullptr) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    if (equals != std::string::npos) {
      word.strValue = arg.substr(equals + 1);
      word.bHasValue = true;
    } else if (i + 1 < args.size() && !(word.strName == "--usb" && args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      // The next word is the value, whatever it looks like ("--serial -x"
      // names a device), except that --usb may stand alone.
      word.strValue = args[++i];
      word.bHasValue = true;
    } else if (word.strName != "--usb") {
      *error = word.strName + ": 1 required " + known->valueName + " missing";
      return false;
    }
    if (word.strName == "--baud") {
      bBaudGiven = true;
    } else if (!linkOption.empty()) {
      *error = linkOption + " and " + word.strName + ": the dialog reaches one board; give one link option";
      return false;
    } else {
      // Remembered for the message about a second link option; repeating the same option is
      // refused too, while a repeated --baud replaces the earlier rate.
      linkOption = word.strName;
      result.link.bGiven = true;
    }
    const std::string mistake = TakeLinkValue(word, &result.link, resolve);
    if (!mistake.empty()) {
      *error = mistake;
      return false;
    }
  }
  // Checked after the loop because --baud may come before --serial.
  if (bBaudGiven && result.link.board.type != LINK_SERIAL) {
    *error = "--baud requires --serial";
    return false;
  }
  *out = result;
  return true;
}

std::string StartupLinkText(const CStartupLink& link) {
  const CBoardTarget& board = link.board;
  if (!link.bGiven) return "USB HID with the VID and PID shown in the dialog";
  switch (board.type) {
    case LINK_ETHERNET: {
      const uint32_t a = link.nIpAddress;
      std::string text = FormatMessageText("UDP %1!d!.%2!d!.%3!d!.%4!d!:%5!d!",
                                           {int64_t(a >> 24), int64_t((a >> 16) & 0xFF), int64_t((a >> 8) & 0xFF),
                                            int64_t(a & 0xFF), int64_t(board.nUdpPort)});
      return board.strDevice.find_first_not_of("0123456789.") == std::string::npos
                 ? text
                 : text + " (" + board.strDevice + ")";
    }
    case LINK_SERIAL:
      return "serial port " + board.strDevice + " at " + std::to_string(board.nBaud) + " baud";
    default:
      return FormatMessageText("USB HID 0x%1!X!:0x%2!X!", {int64_t(board.nVendorId), int64_t(board.nProductId)});
  }
}
