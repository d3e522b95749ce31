#include "platform/config_path.h"

#include <windows.h>

#include "platform/win32.h"

std::string UserConfigFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", folder, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return {};
  return Utf8FromWide(folder) + "\\loader";
}

std::string UserConfigFile(const std::string& name) {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? std::string() : folder + "\\" + name;
}
