/*
 * Builds the settings paths from APPDATA, read as UTF-16 and returned as UTF-8; an empty folder
 * makes the file path empty too.
 */
#include "platform/config_path.h"

#include <windows.h>

#include <string>

#include "platform/win32.h"

std::string UserConfigFolder() {
  // Any length: with long paths enabled, %APPDATA% may exceed MAX_PATH.
  const DWORD size = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", folder.data(), size);
  // The first size counts the terminating null, this length does not: a four-character value gives
  // 5, then 4.
  if (length == 0 || length >= size) return {};
  folder.resize(length);
  return Utf8FromWide(folder) + "\\loader";
}

std::string UserConfigFile(const std::string& name) {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? std::string() : folder + "\\" + name;
}
