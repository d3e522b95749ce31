/*
 * Holds the Linux wording of the help as string literals, which callers can keep but must not free
 * or change.
 */
#include "cli/options/system_help.h"

const char* ConfigFileLocation() {
  return "$XDG_CONFIG_HOME/loader/config.ini,\n"
         "~/.config/loader/config.ini when XDG_CONFIG_HOME is not set";
}

const char* ConfigFileShort() { return "~/.config/loader/config.ini"; }

const char* DeviceOptionHelp() {
  return "USB: the board at this hidraw node (one of several with the same IDs); repeat it for more boards";
}

const char* EmptyDeviceAdvice() { return "name the node, e.g. --device /dev/hidraw2"; }

const char* DoctorDescription() { return "Check what usually stops a first run on Linux, and say how to fix it"; }

// Each status is 128 plus the signal number: SIGHUP 1, SIGINT 2, SIGTERM 15.
const char* StopStatusLines() {
  return "  129  stopped by SIGHUP (the terminal went away)\n"
         "  130  stopped by SIGINT (Ctrl-C); a second Ctrl-C ends at once\n"
         "  143  stopped by SIGTERM\n";
}

const char* EnvironmentExample() { return "  LOADER_SERIAL=/dev/ttyUSB0 loader -v program firmware.hex\n"; }

const char* SystemTestingGroup() { return "Testing"; }

// Linux adds no spelling of its own, so the word is not even read.
bool IsSystemHelpWord(const char* /*word*/) { return false; }
