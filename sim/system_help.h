#pragma once
// What board-sim's help says differently by system, one source per OS
// (system_help-linux.cpp, system_help-win.cpp).
#include <string>

/// The help group of an option that works only with Linux's transports
/// (pseudo-terminals, terminals, hidraw): `group` on Linux; "" on Windows,
/// which keeps it out of the help there.
std::string LinuxTransportGroup(const std::string& group);

/// The help's closing paragraph: where to connect, how the board stops, the
/// exit statuses.
const char* HelpFooter();
