/*
 * Holds one table that says, option by option, where a value goes when a run starts a child loader
 * per board, and two lookups over it. ParseCommandLine passes the options given through
 * SeveralBoardsMistake before it reads the config file, so a refused option stops the run early.
 */
#include "cli/options/option_rules.h"

const std::vector<COptionRule>& OptionRules() {
  // A new option needs a row here: without one OptionRuleOf gives nullptr and SeveralBoardsMistake
  // passes over it.
  static const std::vector<COptionRule> rules = {
      {"--json", Forwarding::EACH_BOARD, false},
      {"--usb", Forwarding::PER_BOARD, false},
      {"--serial", Forwarding::PER_BOARD, false},
      {"--baud", Forwarding::PER_BOARD, false},
      {"--udp", Forwarding::PER_BOARD, false},
      {"--device", Forwarding::PER_BOARD, false},
      {"--serial-number", Forwarding::PER_BOARD, false},
      {"--hid-sysfs-root", Forwarding::PER_BOARD, false},
      {"--hid-dev-root", Forwarding::PER_BOARD, false},
      {"--board-number", Forwarding::PER_BOARD, false},
      {"--file-name", Forwarding::PER_BOARD, false},
      {"--wait", Forwarding::EACH_BOARD, false},
      {"--config", Forwarding::EACH_BOARD, false},
      {"--progress", Forwarding::EACH_BOARD, false},
      {"--timeout-scale", Forwarding::EACH_BOARD, false},
      {"--verbose", Forwarding::EACH_BOARD, false},
      {"--trace", Forwarding::EACH_BOARD, false},
      {"--system-root", Forwarding::EACH_BOARD, false},
      {"--start", Forwarding::EACH_BOARD, true},
      {"--if-changed", Forwarding::EACH_BOARD, true},
      {"--resume", Forwarding::EACH_BOARD, true},
      {"--skip-blank", Forwarding::EACH_BOARD, true},
      {"--record-size", Forwarding::EACH_BOARD, true},
      {"--quiet", Forwarding::WHOLE_RUN, false},
      {"--all", Forwarding::WHOLE_RUN, false},
      {"--report", Forwarding::WHOLE_RUN, false},
      {"--watch", Forwarding::WHOLE_RUN, true},
      {"--help", Forwarding::WHOLE_RUN, false},
      {"--version", Forwarding::WHOLE_RUN, false},
  };
  // The table lives until exit and is const, so the row pointers that OptionRuleOf returns stay
  // valid.
  return rules;
}

const COptionRule* OptionRuleOf(const std::string& name) {
  // Names must match exactly, dashes included. GivenOptionNames hands in the long name even for a
  // short spelling, so -q arrives as --quiet.
  for (const COptionRule& rule : OptionRules())
    if (name == rule.szName) return &rule;
  return nullptr;
}

std::string SeveralBoardsMistake(const std::vector<std::string>& given) {
  for (const std::string& name : given) {
    const COptionRule* rule = OptionRuleOf(name);
    if (rule != nullptr && rule->forwarding == Forwarding::SINGLE_BOARD)
      return name + " works on one board at a time; name a single board";
  }
  return "";
}
