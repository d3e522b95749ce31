#pragma once
// How the command line names a link to people and to programs.
#include <string>

#include "cli/options/options.h"

/// For programs (the JSON "target"): "04D8:003C", "/dev/ttyUSB0", "127.0.0.1:6234".
std::string LinkTarget(const COptions& options);
/// For people: "USB HID 04D8:003C", "/dev/ttyUSB0", "UDP 127.0.0.1:6234"; a
/// chosen board adds its node or serial number.
std::string LinkText(const COptions& options);
/// Where the board is, in a sentence: "the board at 127.0.0.1:6234", "the
/// board on /dev/ttyUSB0", "the board on USB HID 04D8:003C".
std::string BoardPlace(const COptions& options);
