#pragma once
// The command line's production options: several boards in one run (link
// options repeated, or --all), a report file, programming only what changed,
// shaped records, and watching the file.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options/board_target.h"
#include "cli/options/command.h"
#include "image/record_shaping.h"
#include "protocol/commands.h"

namespace CLI {
class App;
}

struct CProductionOptions {
  /// --all: every USB HID device with the IDs.
  bool bAllDevices = false;
  /// The boards of the run in command-line order; the one board of the
  /// settings when the command line names none; empty with --all until the
  /// devices are listed.
  std::vector<CBoardTarget> boards;
  /// --report FILE: a JSON line per board and run is appended to it.
  std::string strReportPath;
  /// program --if-changed: ask the board's CRC first.
  bool bIfChanged = false;
  /// program/write --resume: go on behind what an interrupted run left on the board.
  bool bResume = false;
  /// program/write --record-size, --skip-blank.
  CRecordShape shape;
  /// program --watch.
  bool bWatch = false;

  /// True when the run is a production run: several boards, --all, a report
  /// or a watch. The parent process then runs one child `loader` per board.
  bool IsProductionRun() const { return bAllDevices || boards.size() > 1 || !strReportPath.empty() || bWatch; }
};

/// Adds the production options to `app` and its commands (program, write);
/// call after the commands are added, before parsing.
void RegisterProductionOptions(CLI::App& app, CProductionOptions& production);

/// After parsing: checks every link option given (each value, not only the
/// last), the board list, the record size and the report file, and fills in
/// options.production. Returns the usage error, or an empty string. Nothing
/// is opened but the report file, which is only tried for appending.
std::string FinishProductionOptions(CLI::App& app, int argc, char** argv, Command command,
                                    CProductionOptions& production);
