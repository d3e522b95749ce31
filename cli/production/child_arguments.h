#pragma once
// The command line of the child loader that runs one board of a production
// run, written from the table of options and their forwarding rules
// (cli/options/option_rules.h).
#include <string>
#include <vector>

#include "cli/options/options.h"

/// What one child of a production run is told besides the options: its
/// board, its number in a run of several, and the file it programs.
struct CChildBoard {
  CBoardTarget board;
  int nNumber = 0;       ///< the board's number in a run of several; 0 when it runs alone
  std::string strFile;   ///< the private copy the child loads; empty for commands without a file
  std::string strShown;  ///< the name it shows for the file (the one the command line gave)
};

/// Whether the table's option `name` has a way to be written for a child.
bool ReachesChildren(const std::string& name);

/// The command line of the child loader that runs `child` for `options`:
/// `program`, every EACH_BOARD and PER_BOARD option as it was resolved, the
/// command, the file, and the command's own options.
std::vector<std::string> ChildArguments(const COptions& options, const CChildBoard& child, const std::string& program);
