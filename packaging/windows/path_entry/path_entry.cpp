// path-entry: adds a folder to the system PATH or removes it again, for the
// installer and the uninstaller. The value is read and written whole through
// the registry API, whatever its length (the installer's own strings would
// cut a long PATH short), and every other entry is kept as it was.
//
//   path-entry add FOLDER      exit 0: added; 1: already there
//   path-entry remove FOLDER   exit 0: removed; 1: not there
// Exit 3: the PATH could not be read or written, and is left as it was;
// exit 2: a wrong command line. One line on stdout says what happened.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "path_list.h"

namespace {

constexpr int EXIT_CHANGED = 0;
constexpr int EXIT_UNCHANGED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;
constexpr const wchar_t* ENVIRONMENT_KEY = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t* PATH_VALUE = L"Path";
/// How long each window may take to read the new environment.
constexpr UINT BROADCAST_TIMEOUT_MS = 5000;

/// The installer logs what it reads in the system's ANSI code page.
void Say(const std::wstring& text) {
  const std::wstring line = text + L"\r\n";
  const int n =
      WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), narrow.data(), n, nullptr, nullptr);
  std::fwrite(narrow.data(), 1, narrow.size(), stdout);
  std::fflush(stdout);
}

std::wstring ErrorText(LONG code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text;
}

/// The PATH value as stored (unexpanded) and its type; a missing value is an
/// empty REG_EXPAND_SZ. ERROR_SUCCESS or the reason it could not be read.
LONG ReadPath(HKEY key, std::wstring* value, DWORD* type) {
  DWORD bytes = 0;
  LONG result = RegQueryValueExW(key, PATH_VALUE, nullptr, type, nullptr, &bytes);
  if (result == ERROR_FILE_NOT_FOUND) {
    value->clear();
    *type = REG_EXPAND_SZ;
    return ERROR_SUCCESS;
  }
  // The value may grow between the two calls: ask again until it fits.
  while (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
    if (*type != REG_SZ && *type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    result = RegQueryValueExW(key, PATH_VALUE, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (result == ERROR_MORE_DATA) {
      bytes = got;
      continue;
    }
    if (result != ERROR_SUCCESS) return result;
    data.resize(got / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    *value = data;
    return ERROR_SUCCESS;
  }
  return result;
}

/// Writes `value` and reads it back: ERROR_SUCCESS only when the stored value
/// is exactly `value`.
LONG WritePath(HKEY key, const std::wstring& value, DWORD type) {
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  LONG result = RegSetValueExW(key, PATH_VALUE, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (result != ERROR_SUCCESS) return result;
  std::wstring stored;
  DWORD storedType = 0;
  result = ReadPath(key, &stored, &storedType);
  if (result != ERROR_SUCCESS) return result;
  return stored == value && storedType == type ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

int Run(const std::wstring& action, const std::wstring& folder) {
  const bool add = action == L"add";
  HKEY key = nullptr;
  LONG result =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, ENVIRONMENT_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (result != ERROR_SUCCESS) {
    Say(L"cannot open the system environment: " + ErrorText(result) + L"; the PATH is left as it is");
    return EXIT_FAILED;
  }
  std::wstring before;
  DWORD type = REG_EXPAND_SZ;
  result = ReadPath(key, &before, &type);
  if (result != ERROR_SUCCESS) {
    RegCloseKey(key);
    Say(L"cannot read the system PATH: " + ErrorText(result) + L"; it is left as it is");
    return EXIT_FAILED;
  }
  const std::wstring after = add ? PathListAdd(before, folder) : PathListRemove(before, folder);
  if (after == before) {
    RegCloseKey(key);
    Say(folder + (add ? L" is already on the system PATH" : L" is not on the system PATH"));
    return EXIT_UNCHANGED;
  }
  result = WritePath(key, after, type);
  if (result != ERROR_SUCCESS) {
    // Put back what was read, so that a failed change loses nothing.
    const LONG restored = WritePath(key, before, type);
    RegCloseKey(key);
    Say(L"cannot change the system PATH: " + ErrorText(result) +
        (restored == ERROR_SUCCESS ? L"; it is left as it was" : L"; it could not be put back either"));
    return EXIT_FAILED;
  }
  RegCloseKey(key);
  // Programs started from now on (a new command prompt) see the change.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG,
                      BROADCAST_TIMEOUT_MS, &ignored);
  Say((add ? L"added " : L"removed ") + folder + (add ? L" to the system PATH" : L" from the system PATH"));
  return EXIT_CHANGED;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr || count != 3 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove") ||
      argv[2][0] == L'\0' || std::wstring(argv[2]).find(L';') != std::wstring::npos) {
    Say(L"usage: path-entry add|remove FOLDER (a folder without ';')");
    if (argv != nullptr) LocalFree(argv);
    return EXIT_USAGE;
  }
  const int status = Run(argv[1], argv[2]);
  LocalFree(argv);
  return status;
}
