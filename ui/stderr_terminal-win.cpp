#include "ui/stderr_terminal.h"

#include <windows.h>

bool StderrIsTerminal() {
  // A GUI program started from a command prompt has no console of its own:
  // its stderr is a console only when one was attached or inherited. A file
  // or pipe the caller sent stderr to ("2> log.txt", a script capturing it)
  // is read as well, as the help text sent to one is (ShowStartupText).
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) return true;
  const DWORD type = GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}
