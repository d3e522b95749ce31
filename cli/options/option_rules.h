#pragma once
// Every option of the command line with the rule that says where it goes in
// a production run, where the parent process starts one child `loader` per
// board. The children's command lines are made from this table
// (cli/production/child_arguments.h), and a run of several boards refuses
// what has no meaning for them.
#include <string>
#include <vector>

/// Where an option's value goes when a run has a child loader per board.
enum class Forwarding {
  EACH_BOARD,    ///< the same for every board: given to each child as it was resolved
  WHOLE_RUN,     ///< the parent's alone (output mode, the report, the watch)
  PER_BOARD,     ///< names or reaches one board (the link options): each child gets its own board's
  SINGLE_BOARD,  ///< has no meaning for several boards: refused with a usage error that says so
};

struct COptionRule {
  const char* szName;  ///< the option's long name as typed: "--timeout-scale"
  Forwarding forwarding;
  bool bAfterCommand;  ///< an option of the command (program, write), written after its FILE
};

/// The table, in the order a child's arguments are written.
const std::vector<COptionRule>& OptionRules();

/// The rule of `name` ("--baud"), or nullptr for an option that has none.
const COptionRule* OptionRuleOf(const std::string& name);

/// The usage error for the options `given` (long names) in a run of several
/// boards: the first SINGLE_BOARD one; empty when there is none.
std::string SeveralBoardsMistake(const std::vector<std::string>& given);
