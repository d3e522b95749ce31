/*
 * Works on files through plain descriptors, with UTF-8 paths passed to the system byte for byte.
 */
#include "platform/file_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::filesystem::path PathFromUtf8(const std::string& path) { return std::filesystem::path(path); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int OpenAppendUtf8(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // Only the open must not wait; a write to a FIFO whose reader is slow does.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

long long WriteToFile(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = write(fd, data, size);
    // Only an interrupted write is retried. A short count goes back as it is, so the caller must
    // write the rest.
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long RegularFileSize(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

bool TruncateFileTo(int fd, long long size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

void CloseFile(int fd) {
  // Accepts the -1 of a failed OpenAppendUtf8 and does nothing.
  if (fd >= 0) close(fd);
}
