// loader: the command-line front end. Parses the command line, runs one
// command on the engine, reports the outcome and exits with its status.
#include <unistd.h>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/reporter.h"

int main(int argc, char** argv) {
  const CParseResult parsed = ParseCommandLine(argc, argv);
  if (!parsed.bRun) {
    if (parsed.nExitStatus != 0 && parsed.bJson) {
      CReporter reporter(OutputMode::JSON, false);
      reporter.Result(Outcome::USAGE, parsed.strError, false);
    }
    return parsed.nExitStatus;
  }
  const COptions& options = parsed.options;
  const OutputMode mode = options.bJson ? OutputMode::JSON : options.bQuiet ? OutputMode::QUIET : OutputMode::TEXT;
  CReporter reporter(mode, isatty(STDOUT_FILENO) == 1);
  const CCommandResult result = RunCommand(options, reporter);
  // The figures of a successful info are its whole output: one object, no result line.
  if (options.command != Command::INFO || result.outcome != Outcome::SUCCESS)
    reporter.Result(result.outcome, result.strMessage, result.bVerified);
  return ExitStatusOf(result.outcome);
}
