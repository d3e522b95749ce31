/*
 * Supplies the Windows wording of the help, with an empty group name for options that need a Linux
 * transport.
 */
#include "sim/system_help.h"

// Windows has the UDP transport only.
std::string LinuxTransportGroup(const std::string& /*group*/) { return ""; }

const char* HelpFooter() {
  return "Windows: the board listens on a loopback UDP port only (--udp).\n"
         "The first line on stdout names where to connect. Stops on Ctrl-C, Ctrl-Break\n"
         "or when its console is closed, and prints its statistics to stderr. Exit\n"
         "status: 0 stopped, 1 the transport could not be set up, 2 usage.";
}
