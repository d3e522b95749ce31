#pragma once
// The parts of the help that differ by system, one source per OS
// (system_help-linux.cpp, system_help-win.cpp): where the config file is,
// what names a HID device, what stops a run, what doctor checks, and
// examples in the system's own shell.

/// Where the config file is read from when --config is not given, as the
/// settings paragraph says it ("$XDG_CONFIG_HOME/loader/config.ini, ...").
const char* ConfigFileLocation();
/// The same, short, for the --config option's line.
const char* ConfigFileShort();
/// The --device option's description.
const char* DeviceOptionHelp();
/// What to give --device, for the message about an empty one: "name the
/// node, e.g. --device /dev/hidraw2".
const char* EmptyDeviceAdvice();
/// The doctor command's description.
const char* DoctorDescription();
/// The exit-status lines of a run stopped from outside (signals, console
/// events), each ending in a line break.
const char* StopStatusLines();
/// An example that sets the serial port in the environment for one run,
/// lines of the examples list.
const char* EnvironmentExample();
/// The help group of the options that only tests on this system use; ""
/// keeps them out of the help (they are still accepted).
const char* SystemTestingGroup();
/// True for a word that asks for the help in this system's own spelling
/// besides --help and -h (Windows: "/?" and "-?").
bool IsSystemHelpWord(const char* word);
