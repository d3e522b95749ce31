#include "ui/gui_arguments.h"

#include <cstdlib>

#include "cli/options/options.h"
#include "links/serial_link.h"
#include "platform/format.h"
#include "platform/resolve.h"

namespace {

/// The option words the dialog takes, with the name of their value.
struct COptionName {
  const char* name;
  const char* valueName;
};
const COptionName LINK_OPTIONS[] = {
    {"--udp", "HOST[:PORT]"},
    {"--serial", "DEVICE"},
    {"--baud", "N"},
    {"--usb", "VID:PID"},
};

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// The command line's message for a rate it does not take.
std::string BaudError(const std::string& value) {
  if (IsBlank(value)) return "--baud: the rate is empty; give 9600, 19200, 38400, 57600 or 115200";
  std::string rates;
  for (int i = 0; i < CSerialLink::BAUD_RATE_COUNT; ++i) {
    if (i > 0) rates += ',';
    rates += std::to_string(CSerialLink::BAUD_RATES[i]);
  }
  return "--baud: " + value + " not in {" + rates + "}";
}

bool ParseBaud(const std::string& value, uint32_t* baud) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) return false;
  const uint32_t rate = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  if (CSerialLink::BaudIndexOf(rate) < 0) return false;
  *baud = rate;
  return true;
}

/// One option word with its value taken from "--name=value" or the next word.
struct COptionWord {
  std::string strName;
  std::string strValue;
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
    link->type = LINK_ETHERNET;
    link->strUdpHost = host;
    link->nIpAddress = uint32_t(octets[0]) << 24 | uint32_t(octets[1]) << 16 | uint32_t(octets[2]) << 8 | octets[3];
    link->nUdpPort = port;
  } else if (word.strName == "--serial") {
    const std::string error = CheckSerialDevice(value);
    if (!error.empty()) return error;
    link->type = LINK_SERIAL;
    link->strSerialDevice = value;
  } else if (word.strName == "--baud") {
    if (!ParseBaud(value, &link->nBaud)) return BaudError(value);
  } else {  // --usb
    link->type = LINK_USB;
    if (!word.bHasValue) return {};  // --usb alone: the dialog's own IDs
    if (IsBlank(value)) return USB_BLANK_ERROR;
    const std::string error = CheckUsbIds(value, &link->nVendorId, &link->nProductId);
    if (!error.empty()) return error;
    link->bUsbIdsGiven = true;
  }
  return {};
}

}  // namespace

bool ParseGuiArguments(const std::vector<std::string>& args, CGuiArguments* out, std::string* error,
                       HostResolver resolve) {
  if (resolve == nullptr) resolve = ResolveIpv4;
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
    if (!options || arg.size() < 2 || arg[0] != '-') {
      if (!result.strHexFile.empty()) {
        *error = "one HEX file at most: '" + result.strHexFile + "' and '" + arg + "'";
        return false;
      }
      result.strHexFile = arg;
      continue;
    }
    COptionWord word;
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
      linkOption = word.strName;
      result.link.bGiven = true;
    }
    const std::string mistake = TakeLinkValue(word, &result.link, resolve);
    if (!mistake.empty()) {
      *error = mistake;
      return false;
    }
  }
  if (bBaudGiven && result.link.type != LINK_SERIAL) {
    *error = "--baud requires --serial";
    return false;
  }
  *out = result;
  return true;
}

std::string StartupLinkText(const CStartupLink& link) {
  switch (link.type) {
    case LINK_ETHERNET: {
      const uint32_t a = link.nIpAddress;
      std::string text = FormatMessageText("UDP %1!d!.%2!d!.%3!d!.%4!d!:%5!d!",
                                           {int64_t(a >> 24), int64_t((a >> 16) & 0xFF), int64_t((a >> 8) & 0xFF),
                                            int64_t(a & 0xFF), int64_t(link.nUdpPort)});
      return link.strUdpHost.find_first_not_of("0123456789.") == std::string::npos
                 ? text
                 : text + " (" + link.strUdpHost + ")";
    }
    case LINK_SERIAL:
      return "serial port " + link.strSerialDevice + " at " +
             std::to_string(link.nBaud != 0 ? link.nBaud : CSerialLink::BAUD_RATES[CSerialLink::BAUD_RATE_COUNT - 1]) +
             " baud";
    default:
      if (link.bUsbIdsGiven)
        return FormatMessageText("USB HID 0x%1!X!:0x%2!X!", {int64_t(link.nVendorId), int64_t(link.nProductId)});
      return "USB HID with the VID and PID shown in the dialog";
  }
}
