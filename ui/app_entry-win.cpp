#include "ui/app_entry.h"

#include <wx/app.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/win32.h"

void RunToolkit(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    wxEntry(argc, argv);
    return;
  }
  // The toolkit may take its own options out of the array: `wide` stays
  // the block to free.
  wxEntry(count, wide);
  LocalFree(wide);
}

namespace {
/// Writes all of `data` to `handle`; false when it is not a file or pipe
/// that takes it.
bool WriteWhole(HANDLE handle, const std::string& data) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return false;
  DWORD written = 0;
  return WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

std::wstring WithCrLf(const std::string& text) {
  std::wstring wide;
  for (const wchar_t c : WideFromUtf8(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  return wide;
}
}  // namespace

void ShowStartupText(const std::string& text) {
  // "loader-gui --help > help.txt" or a pipe: the text goes there as it is.
  if (WriteWhole(GetStdHandle(STD_OUTPUT_HANDLE), text)) return;
  // Started from a command prompt: its console. The prompt does not wait for
  // a GUI program, so a blank line first sets the text off from it.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    const std::wstring wide = L"\r\n" + WithCrLf(text);
    DWORD written = 0;
    const bool shown = console != INVALID_HANDLE_VALUE &&
                       WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    FreeConsole();
    if (shown) return;
  }
  // From Explorer, a shortcut or the Run box: a message box.
  MessageBoxW(nullptr, WithCrLf(text).c_str(), L"loader-gui", MB_OK | MB_ICONINFORMATION);
}

const char* UsageSystemNotes() {
  return "The command line for scripts is loader.exe: run 'loader --help' in a\n"
         "command prompt.\n";
}
