#pragma once
// The dialog's command line, once the toolkit has taken its own options out:
// the link the dialog starts with (--udp HOST[:PORT], --serial DEVICE
// [--baud N], --usb VID:PID) and at most one HEX file. The values are checked
// with the command line's own checks and messages.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options/board_target.h"

/// The link named on the command line, as the command line means a board,
/// with the address resolved for the dialog's IP control.
struct CStartupLink {
  bool bGiven = false;  ///< a link option was given; otherwise the dialog keeps its own choice and defaults
  /// The link; the serial device (Linux: a path; Windows: a port name) or the
  /// UDP host as given; the port, the rate and the USB IDs, the defaults
  /// where none was given.
  CBoardTarget board;
  uint32_t nIpAddress = 0;  ///< UDP: the host's IPv4 address, first octet most significant
};

struct CGuiArguments {
  CStartupLink link;
  std::string strHexFile;  ///< as given; empty when none
};

/// Resolves a host name or dotted address to IPv4 in network order (the
/// platform's lookup); replaced in tests.
using HostResolver = bool (*)(const std::string& host, uint32_t* networkOrder);

/// Parses `args` (UTF-8, without the program's name). "--" ends the options.
/// A UDP host is resolved here, so that a name that gives no IPv4 address is
/// refused before the dialog opens. False with `*error` set to the usage
/// error for an unknown option, a second file, a second link, a missing or
/// bad value.
bool ParseGuiArguments(const std::vector<std::string>& args, CGuiArguments* out, std::string* error,
                       HostResolver resolve = nullptr);

/// Which link the dialog will use, for the line printed at start:
/// "UDP 127.0.0.1:6234", "serial port /dev/ttyUSB0 at 115200 baud",
/// "USB HID 0x4D8:0x3C".
std::string StartupLinkText(const CStartupLink& link);
