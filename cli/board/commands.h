#pragma once
#include <string>

#include "cli/output/command_result.h"
#include "cli/options/options.h"
#include "cli/output/reporter.h"

/// Loads the file, connects, then erase, program and verify with the budgets
/// of the dialog's full run; with --start, runs the application after
/// "Verification successfull" (never after a failure). Ends with a summary.
CCommandResult RunProgram(const COptions& options, CReporter& reporter);
/// Connects and erases the flash.
CCommandResult RunErase(const COptions& options, CReporter& reporter);
/// Loads the file, connects and runs the programming step alone.
CCommandResult RunWrite(const COptions& options, CReporter& reporter);
/// Loads the file, connects and verifies the image range.
CCommandResult RunVerify(const COptions& options, CReporter& reporter);
/// Connects; the connect exchange is itself the version request, so the
/// version is printed once, from it, and no second request is sent. The
/// answer ("2.0") goes to stdout.
CCommandResult RunVersion(const COptions& options, CReporter& reporter);
/// Connects and tells the bootloader to run the application.
CCommandResult RunStart(const COptions& options, CReporter& reporter);
/// Loads the file and prints the image start, length and CRC-16; no link.
CCommandResult RunInfo(const COptions& options, CReporter& reporter);
/// Lists the HID devices and the serial ports, marking those that the link
/// settings name.
CCommandResult RunList(const COptions& options, CReporter& reporter);
/// Prints the settings in effect and where each came from.
CCommandResult RunConfig(const COptions& options, CReporter& reporter);
/// Prints the help of a command, or of the whole program.
CCommandResult RunHelp(const COptions& options, CReporter& reporter);

/// Runs the command that `options` names.
CCommandResult RunCommand(const COptions& options, CReporter& reporter);
