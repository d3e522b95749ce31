#pragma once
// The production command: several boards, --all, --report or --watch. The
// parent process runs a child loader per board (cli/production/board_run.h)
// once, or again on every change of the file (cli/production/watch.h).
#include "cli/options/options.h"
#include "cli/output/reporter.h"

/// Runs a production command (several boards, --all, --report, --watch):
/// prints everything, the final JSON result included, and returns the exit
/// status.
int RunProductionCommand(const COptions& options, CReporter& reporter);
