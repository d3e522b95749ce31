/*
 * Folds the outcomes of read into three cases, so that an idle descriptor differs from a broken
 * one.
 */
#include "sim/fd_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t ReadAvailable(int fd, uint8_t* buffer, size_t capacity) {
  const ssize_t n = read(fd, buffer, capacity);
  if (n > 0) return n;
  if (n == 0) {
    errno = 0;
    return -1;
  }
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}
