/*
 * Holds the Windows wording of the help as string literals, plus the test for the help words used
 * there.
 */
#include "cli/options/system_help.h"

#include <cstring>

const char* ConfigFileLocation() { return "%APPDATA%\\loader\\config.ini"; }

const char* ConfigFileShort() { return "%APPDATA%\\loader\\config.ini"; }

const char* DeviceOptionHelp() {
  return "USB: the board at this HID device path, as 'loader list' shows it (one of several with the same IDs); "
         "repeat it for more boards";
}

// The escapes print as a quoted path starting with \\?\hid#, the form to type in the shell.
const char* EmptyDeviceAdvice() {
  return "name the device path that 'loader list' shows, e.g. --device \"\\\\?\\hid#vid_04d8&pid_003c#...\"";
}

const char* DoctorDescription() {
  return "Check what usually stops a first run on Windows (the board's HID device, the serial ports), and say how "
         "to fix it";
}

// Has no line for 143, since that status belongs to SIGTERM.
const char* StopStatusLines() {
  return "  129  stopped because the console window was closed, or by logoff or shutdown\n"
         "  130  stopped by Ctrl-C or Ctrl-Break; a second one ends at once\n";
}

const char* EnvironmentExample() {
  return "  set LOADER_SERIAL=COM5                      in cmd; then, in the same window:\n"
         "  loader -v program firmware.hex\n";
}

// --hid-sysfs-root, --hid-dev-root and --system-root name Linux folders.
const char* SystemTestingGroup() { return ""; }

// Compares the whole word, so "/?x" doesn't match; word must not be null.
bool IsSystemHelpWord(const char* word) { return std::strcmp(word, "/?") == 0 || std::strcmp(word, "-?") == 0; }
