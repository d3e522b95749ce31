#pragma once
// The dialog program's edges to the system, one source per OS
// (app_entry-linux.cpp, app_entry-win.cpp).
#include <string>

/// Runs the toolkit and the application with the program's arguments until
/// it ends. Windows: the arguments come from the UTF-16 command line (argv is
/// in the ANSI code page and loses every character it cannot show, so that
/// "Größe ñ 固件.hex" would not open); Linux: argv as given.
void RunToolkit(int argc, char** argv);

/// Shows `text` (--help, --version) where the user who started the program
/// sees it: stdout on Linux; on Windows stdout where it was redirected, else
/// the console of the program that started this one, else a message box (a
/// Windows program of the GUI kind has no console of its own).
void ShowStartupText(const std::string& text);

/// The lines of --help about the toolkit and the documentation, as they
/// are on this system.
const char* UsageSystemNotes();
