#include "sim/fd_io.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

ssize_t ReadAvailable(int fd, uint8_t* buffer, size_t capacity) {
  const ssize_t n = read(fd, buffer, capacity);
  if (n > 0) return n;
  if (n == 0) {
    errno = 0;
    return -1;
  }
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

bool WriteWithin(int fd, const uint8_t* bytes, size_t length, int waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  }
  return true;
}
