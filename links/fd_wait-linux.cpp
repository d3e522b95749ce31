/*
 * The waits run poll against a fixed deadline and work out the time left again after a signal, so
 * interruptions do not stretch them. WriteAllBefore turns its deadline into a time budget once and
 * leaves the writing to WriteWithin.
 */
#include "links/fd_wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_write.h"

namespace {
// Never negative, since poll would take that as no time limit; less than 1 ms left counts as 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

ReadWait WaitForInput(int fd, int wakeFd, std::chrono::steady_clock::time_point deadline, bool wantRoom,
                      int firstWaitMs) {
  const short events = static_cast<short>(wantRoom ? POLLIN | POLLOUT : POLLIN);
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int waitMs = firstWaitMs >= 0 ? firstWaitMs : RemainingMs(deadline);
    firstWaitMs = -1;
    const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0 && errno == EINTR) {
      if (RemainingMs(deadline) == 0) return ReadWait::TIMEOUT;
      continue;
    }
    if (ready <= 0) return ReadWait::TIMEOUT;
    // POLLERR and POLLHUP arrive without being asked for and count as READY, so that the caller's
    // read finds out what happened.
    if ((fds[0].revents & ~POLLOUT) != 0) return ReadWait::READY;
    if (fds[0].revents != 0) return ReadWait::ROOM;
    return ReadWait::WOKEN;
  }
}

void WaitOutReadTime(int wakeFd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd fd{wakeFd, POLLIN, 0};
    const int left = RemainingMs(deadline);
    if (left == 0) return;
    // With no wake descriptor poll watches nothing and just sleeps.
    const int ready = poll(&fd, wakeFd >= 0 ? 1 : 0, left);
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

bool WriteAllBefore(int fd, const uint8_t* data, size_t length, std::chrono::steady_clock::time_point deadline) {
  return WriteWithin(fd, data, length, RemainingMs(deadline));
}
