/*
 * Does the same file work through the C runtime's descriptors, widening each UTF-8 path to UTF-16
 * first.
 */
#include "platform/file_path.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/win32.h"

std::filesystem::path PathFromUtf8(const std::string& path) { return std::filesystem::path(WideFromUtf8(path)); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  return _wfopen(WideFromUtf8(path).c_str(), WideFromUtf8(mode).c_str());
}

int OpenAppendUtf8(const std::string& path) {
  // Binary mode keeps a newline from growing into two bytes, so the file receives exactly the
  // bytes given.
  return _wopen(WideFromUtf8(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

long long WriteToFile(int fd, const void* data, size_t size) {
  // _write returns an int, so a count is capped at 1 GiB to stay positive: of 3 GiB, one call
  // writes at most the first.
  const unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
  return _write(fd, data, chunk);
}

long long RegularFileSize(int fd) {
  struct _stat64 status {};
  if (_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFREG) == 0) return -1;
  return status.st_size;
}

bool TruncateFileTo(int fd, long long size) { return _chsize_s(fd, size) == 0; }

void CloseFile(int fd) {
  if (fd >= 0) _close(fd);
}
