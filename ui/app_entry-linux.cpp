/*
 * Passes argv straight to wxWidgets, dropping wxEntry's status, and prints startup text to stdout
 * without needing a display.
 */
#include "ui/app_entry.h"

#include <wx/app.h>

#include <cstdio>

void RunToolkit(int argc, char** argv) { wxEntry(argc, argv); }

void ShowStartupText(const std::string& text) { std::fputs(text.c_str(), stdout); }

const char* UsageSystemNotes() {
  return "GTK's own options, such as --display=DISPLAY, are accepted as well.\n"
         "The command line for scripts is loader(1); see loader-gui(1).\n";
}
