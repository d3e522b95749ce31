/*
 * Supplies the Linux wording of the help and passes group names through unchanged.
 */
#include "sim/system_help.h"

std::string LinuxTransportGroup(const std::string& group) { return group; }

const char* HelpFooter() {
  return "The first line on stdout names where to connect. Stops on SIGINT/SIGTERM and\n"
         "prints its statistics to stderr. Exit status: 0 stopped, 1 the transport could\n"
         "not be set up, 2 usage.";
}
