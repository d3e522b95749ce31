#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32.h"

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

namespace {
/// The console's settings before the program changed them: the console
/// outlives the program, and the command prompt it belongs to must get them
/// back. 0 / false: nothing to restore.
UINT g_nOriginalOutputCp = 0;
DWORD g_nOriginalOutputMode = 0;
bool g_bOutputModeChanged = false;

void RestoreConsole() {
  std::fflush(nullptr);  // what is still buffered is shown in UTF-8 too
  if (g_bOutputModeChanged) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), g_nOriginalOutputMode);
  if (g_nOriginalOutputCp != 0) SetConsoleOutputCP(g_nOriginalOutputCp);
  g_bOutputModeChanged = false;
  g_nOriginalOutputCp = 0;
}
}  // namespace

bool PrepareConsoleOutput() {
  // The program's text is UTF-8; so is what the console shows, and what a
  // pipe receives is passed through unchanged.
  g_nOriginalOutputCp = GetConsoleOutputCP();
  if (g_nOriginalOutputCp != 0) {
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(RestoreConsole);
  }
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;  // a pipe or a file
  // A console without VT sequences (before Windows 10) gets plain lines.
  if (!SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  g_nOriginalOutputMode = mode;
  g_bOutputModeChanged = true;
  return true;
}

int TerminalColumns(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Like SIGINT's default on Linux: the run ends here. What was printed
      // stays printed; a progress line is left behind a line end.
      std::fflush(stdout);
      std::fputs("\n", stderr);
      RestoreConsole();
      ExitProcess(INTERRUPTED_EXIT_STATUS);
    default:
      return FALSE;
  }
}
}  // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
