/*
 * Hands arguments on as given and asks the system about the terminal without changing any setting,
 * which is why RestoreConsoleOutput has nothing to undo.
 */
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

CConsoleStreams PrepareConsoleOutput() {
  CConsoleStreams streams;
  streams.bStdoutTerminal = isatty(STDOUT_FILENO) == 1;
  streams.bStderrTerminal = isatty(STDERR_FILENO) == 1;
  return streams;
}

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

void RestoreConsoleOutput() {}
