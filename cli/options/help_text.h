#pragma once
#include <string>

/// The part of `--help` below the options: the exit statuses and the JSON
/// output, which scripts rely on and which therefore change only with care.
const std::string& HelpFooter();

/// The exit-status table alone, shown under every COMMAND --help.
const std::string& ExitStatusTable();
