#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include <io.h>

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
/// True when `which` is a console that now takes VT sequences; false for a
/// pipe, a file, or a console without them (before Windows 10: plain lines then).
bool EnableVtSequences(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
  return SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
}  // namespace

CConsoleStreams PrepareConsoleOutput() {
  // The program's text is UTF-8; so is what the console shows, and what a
  // pipe receives is passed through unchanged.
  SetConsoleOutputCP(CP_UTF8);
  CConsoleStreams streams;
  streams.bStdoutTerminal = EnableVtSequences(STD_OUTPUT_HANDLE);
  streams.bStderrTerminal = EnableVtSequences(STD_ERROR_HANDLE);
  return streams;
}

int TerminalColumns(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}
