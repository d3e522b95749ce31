#include "platform/fd_write.h"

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

bool WriteWithin(int fd, const uint8_t* bytes, size_t length, int waitMs) {
  int64_t deadline = -1;  // set when a write first finds no room
  size_t done = 0;
  while (done < length) {
    // A device may take the bytes in parts (a pty-backed node, a full queue).
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // ENODEV, EIO, ETIMEDOUT
    const int64_t now = NowMs();
    if (deadline < 0) deadline = now + waitMs;
    const int64_t left = deadline - now;
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}
