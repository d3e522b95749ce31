#include "ui/stderr_terminal.h"

#include <windows.h>

bool StderrIsTerminal() {
  // A GUI program started from a command prompt has no console of its own:
  // its stderr is a console only when one was attached or inherited.
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}
