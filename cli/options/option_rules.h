#pragma once
// Every option of the command line with the rule that says where it goes in
// a production run, where the parent process starts one child `loader` per
// board. The children's command lines are made from this table alone.
#include <string>
#include <vector>

#include "cli/options/options.h"

/// Where an option's value goes when a run has a child loader per board.
enum class Forwarding {
  EACH_BOARD,    ///< the same for every board: given to each child as it was resolved
  WHOLE_RUN,     ///< the parent's alone (output mode, the report, the watch)
  PER_BOARD,     ///< names or reaches one board (the link options): each child gets its own board's
  SINGLE_BOARD,  ///< has no meaning for several boards: refused with a usage error that says so
};

/// What one child of a production run is told besides the options: its
/// board, its number in a run of several, and the file it programs.
struct CChildBoard {
  CBoardTarget board;
  int nNumber = 0;       ///< the board's number in a run of several; 0 when it runs alone
  std::string strFile;   ///< the private copy the child loads; empty for commands without a file
  std::string strShown;  ///< the name it shows for the file (the one the command line gave)
};

struct COptionRule {
  const char* szName;  ///< the option's long name as typed: "--timeout-scale"
  Forwarding forwarding;
  bool bAfterCommand;  ///< an option of the command (program, write), after its FILE
  /// Appends what a child is given for this option (nothing when the option
  /// was not given and its default holds); nullptr for WHOLE_RUN options.
  void (*render)(const COptions& options, const CChildBoard& child, std::vector<std::string>* argv);
};

/// The table, in the order the arguments are written.
const std::vector<COptionRule>& OptionRules();

/// The rule of `name` ("--baud"), or nullptr for an option that has none.
const COptionRule* OptionRuleOf(const std::string& name);

/// The command line of the child loader that runs `child` for `options`:
/// this program, --json, every EACH_BOARD and PER_BOARD option, the
/// command, the file, and the command's own options.
std::vector<std::string> ChildArguments(const COptions& options, const CChildBoard& child, const std::string& program);
