// loader: the command-line front end. Parses the command line, runs one
// command on the engine, reports the outcome and exits with its status.
#include <string>
#include <vector>

#include "cli/board/commands.h"
#include "cli/production/production_command.h"
#include "cli/interrupts.h"
#include "cli/options/options.h"
#include "cli/output/reporter.h"
#include "platform/console.h"

namespace {
/// A bar needs a terminal to redraw on; plain lines suit everything else.
ProgressStyle EffectiveProgress(const COptions& options, const CConsoleStreams& console) {
  if (options.progress != ProgressStyle::AUTO) return options.progress;
  // Frames traced on stderr would break a bar's line: plain lines then.
  const bool traceOnStderr = options.nVerbosity >= 2 && options.strTraceFile.empty();
  return console.bStderrTerminal && !traceOnStderr ? ProgressStyle::BAR : ProgressStyle::LINES;
}
}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the blocked signals.
  InstallCliInterrupts();
  // UTF-8 from here on, whatever the system's own form of the arguments.
  std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& argument : arguments) utf8Argv.push_back(argument.data());
  utf8Argv.push_back(nullptr);
  const CConsoleStreams console = PrepareConsoleOutput();
  const CParseResult parsed = ParseCommandLine(static_cast<int>(arguments.size()), utf8Argv.data());
  if (!parsed.bRun) {
    if (parsed.nExitStatus != 0 && parsed.bJson) {
      CReporter reporter(OutputMode::JSON, ProgressStyle::NONE, 0);
      CCommandResult result;
      result.outcome = Outcome::USAGE;
      result.strMessage = parsed.strError;
      reporter.Result(result);
    }
    return parsed.nExitStatus;
  }
  const COptions& options = parsed.options;
  const OutputMode mode = options.bJson ? OutputMode::JSON : options.bQuiet ? OutputMode::QUIET : OutputMode::TEXT;
  CReporter reporter(mode, EffectiveProgress(options, console), options.nVerbosity);
  // Several boards, a report or a watch: one child loader per board.
  if (options.IsProductionRun()) return RunProductionCommand(options, reporter);
  const CCommandResult result = RunCommand(options, reporter);
  // The figures of a successful info are its whole output: one object, no
  // result line; help is text alone.
  const bool answerOnly =
      (options.command == Command::INFO && result.outcome == Outcome::SUCCESS) || options.command == Command::HELP;
  if (!answerOnly) reporter.Result(result);
  return result.ExitStatus();
}
