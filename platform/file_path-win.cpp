#include "platform/file_path.h"

#include <windows.h>

#include <cstring>

#include "platform/win32.h"

std::filesystem::path PathFromUtf8(const std::string& path) { return std::filesystem::path(WideFromUtf8(path)); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  return _wfopen(WideFromUtf8(path).c_str(), WideFromUtf8(mode).c_str());
}

std::string FileReadErrorText(const std::string& path, int errnoValue) {
  // The C runtime keeps only its errno ("No such file or directory"): the
  // system's reason comes from asking the system itself.
  const HANDLE file =
      CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemErrorText(GetLastError());
  CloseHandle(file);  // it opens now: the C runtime's reason is all there is
  return std::strerror(errnoValue);
}
