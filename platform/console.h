#pragma once
#include <cstdio>
#include <string>
#include <vector>

/// The program's arguments in UTF-8, the first being the program. Windows:
/// taken from the UTF-16 command line (argv there is in the ANSI code page
/// and loses what it cannot show); Linux: argv as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// Which of the two output streams are terminals on which a line can be
/// redrawn in place: not a pipe, not a file, and (Windows) a console that
/// takes VT sequences.
struct CConsoleStreams {
  bool bStdoutTerminal = false;
  bool bStderrTerminal = false;
};

/// Readies the console for the command line's output (on Windows UTF-8 and,
/// where the console takes them, VT sequences on both streams) and tells
/// which streams are terminals.
CConsoleStreams PrepareConsoleOutput();

/// Columns of the terminal behind `stream`; 0 when it cannot tell.
int TerminalColumns(std::FILE* stream);

/// Gives the console back the code page and modes PrepareConsoleOutput
/// changed (also done at exit); for a process that ends without exit().
/// Nothing on Linux.
void RestoreConsoleOutput();
