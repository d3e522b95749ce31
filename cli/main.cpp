// loader: the command-line front end. Parses the command line, runs one
// command on the engine, reports the outcome and exits with its status.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/gang.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  // UTF-8 from here on, whatever the system's own form of the arguments.
  std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& argument : arguments) utf8Argv.push_back(argument.data());
  utf8Argv.push_back(nullptr);
  const bool bTerminal = PrepareConsoleOutput();
  InstallInterruptHandler();
  const CParseResult parsed = ParseCommandLine(static_cast<int>(arguments.size()), utf8Argv.data());
  if (!parsed.bRun) {
    if (parsed.nExitStatus != 0 && parsed.bJson) {
      CReporter reporter(OutputMode::JSON, false);
      reporter.Result(Outcome::USAGE, parsed.strError, false);
    }
    return parsed.nExitStatus;
  }
  const COptions& options = parsed.options;
  const OutputMode mode = options.bJson ? OutputMode::JSON : options.bQuiet ? OutputMode::QUIET : OutputMode::TEXT;
  CReporter reporter(mode, bTerminal);
  // Several boards, a report or a watch: one child loader per board.
  if (options.production.IsProductionRun()) return RunProductionCommand(options, reporter);
  const CCommandResult result = RunCommand(options, reporter);
  // The figures of a successful info are its whole output: one object, no result line.
  if (options.command != Command::INFO || result.outcome != Outcome::SUCCESS)
    reporter.Result(result.outcome, result.strMessage, result.bVerified);
  return ExitStatusOf(result.outcome);
}
