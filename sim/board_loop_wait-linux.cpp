#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/board_loop.h"

bool CBoardLoop::WaitOnSystem(int64_t waitNs, bool* inputReady) {
  const int signalFd = static_cast<int>(m_hStop);
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(waitNs / 1000000000);
  wait.tv_nsec = static_cast<long>(waitNs % 1000000000);
  // Once the request limit is reached only the signals are watched; a
  // transport waiting to be revived has no descriptor (-1 is skipped).
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {m_transport.Fd(), POLLIN, 0}};
  const int ready = ppoll(fds, m_bFinishing ? 1 : 2, waitNs >= 0 ? &wait : nullptr, nullptr);
  if (ready < 0) return errno == EINTR;
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) > 0 && m_options.bVerbose)
      std::fprintf(stderr, "board-sim: signal %u, stopping\n", info.ssi_signo);
    return false;
  }
  *inputReady = ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return true;
}
