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
DWORD g_nOriginalModes[2] = {0, 0};
bool g_bModeChanged[2] = {false, false};
const DWORD STREAMS[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

/// True when stream `index` is a console that now takes VT sequences; false
/// for a pipe, a file, or a console without them (before Windows 10: plain
/// lines then).
bool EnableVtSequences(int index) {
  const HANDLE handle = GetStdHandle(STREAMS[index]);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
  if (!SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  g_nOriginalModes[index] = mode;
  g_bModeChanged[index] = true;
  return true;
}
}  // namespace

void RestoreConsoleOutput() {
  std::fflush(nullptr);  // what is still buffered is shown in UTF-8 too
  for (int i = 0; i < 2; ++i) {
    if (g_bModeChanged[i]) SetConsoleMode(GetStdHandle(STREAMS[i]), g_nOriginalModes[i]);
    g_bModeChanged[i] = false;
  }
  if (g_nOriginalOutputCp != 0) SetConsoleOutputCP(g_nOriginalOutputCp);
  g_nOriginalOutputCp = 0;
}

CConsoleStreams PrepareConsoleOutput() {
  // The program's text is UTF-8; so is what the console shows, and what a
  // pipe receives is passed through unchanged.
  g_nOriginalOutputCp = GetConsoleOutputCP();
  if (g_nOriginalOutputCp != 0) {
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(RestoreConsoleOutput);
  }
  CConsoleStreams streams;
  streams.bStdoutTerminal = EnableVtSequences(0);
  streams.bStderrTerminal = EnableVtSequences(1);
  return streams;
}

int TerminalColumns(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}
