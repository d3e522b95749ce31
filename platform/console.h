#pragma once
#include <cstdio>
#include <string>
#include <vector>

/// The program's arguments in UTF-8, the first being the program. Windows:
/// taken from the UTF-16 command line (argv there is in the ANSI code page
/// and loses what it cannot show); Linux: argv as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// Readies the console for the command line's output: on Windows UTF-8 and,
/// where the console takes them, VT sequences. True when stdout is a
/// terminal on which a progress line can be redrawn in place; false for a
/// pipe, a file, or a console without VT sequences (plain lines then).
bool PrepareConsoleOutput();

/// Columns of the terminal behind `stream`; 0 when it cannot tell.
int TerminalColumns(std::FILE* stream);

/// Exit status of a run ended by Ctrl-C: what a POSIX shell reports for a
/// program that SIGINT ended (128 + 2), on every system.
constexpr int INTERRUPTED_EXIT_STATUS = 130;

/// Lets Ctrl-C end a run at once. Linux: SIGINT keeps its default action
/// (the serial link releases its port on the way). Windows: Ctrl-C,
/// Ctrl-Break and closing the console end the process with
/// INTERRUPTED_EXIT_STATUS; the system closes the link's handles and cancels
/// their I/O.
void InstallInterruptHandler();
