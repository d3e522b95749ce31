#pragma once
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/reporter.h"

/// How a command ended: the outcome and, when it failed, why (for the JSON result).
struct CCommandResult {
  Outcome outcome = Outcome::SUCCESS;
  std::string strMessage;
  /// The board's CRC over the image range matched the file's during this run.
  bool bVerified = false;
};

/// Loads the file, connects, then erase, program and verify with the budgets
/// of the dialog's full run; with --start, runs the application after
/// "Verification successfull" (never after a failure).
CCommandResult RunProgram(const COptions& options, CReporter& reporter);
/// Connects and erases the flash.
CCommandResult RunErase(const COptions& options, CReporter& reporter);
/// Loads the file, connects and runs the programming step alone.
CCommandResult RunWrite(const COptions& options, CReporter& reporter);
/// Loads the file, connects and verifies the image range.
CCommandResult RunVerify(const COptions& options, CReporter& reporter);
/// Connects; the connect exchange is itself the version request, so the
/// version is printed once, from it, and no second request is sent.
CCommandResult RunVersion(const COptions& options, CReporter& reporter);
/// Connects and tells the bootloader to run the application.
CCommandResult RunStart(const COptions& options, CReporter& reporter);
/// Loads the file and prints the image start, length and CRC-16; no link.
CCommandResult RunInfo(const COptions& options, CReporter& reporter);
/// Lists the HID devices under the sysfs root and the serial ports.
CCommandResult RunList(const COptions& options, CReporter& reporter);

/// Runs the command that `options` names.
CCommandResult RunCommand(const COptions& options, CReporter& reporter);
