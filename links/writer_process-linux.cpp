#include "links/writer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "links/hid_reports.h"

namespace {

constexpr int MAX_REPORT = static_cast<int>(MAX_HID_REPORT_DATA);

// Everything below runs in the child, which was forked from a process that
// may have other threads: only async-signal-safe calls, no allocation.

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

/// Writes one report whole. A real hidraw node takes it in one write (which
/// may block in the kernel); a pty-backed test node may take it in parts.
bool WriteReport(int fd, const uint8_t* report, size_t length, int waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, report + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;  // ENODEV, EIO, ETIMEDOUT: skip it
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

/// Keeps `keepA` and `keepB` open and closes every other descriptor,
/// standard streams included: the child must hold no pipe that someone waits
/// to see closed (a caller reading the loader's output to its end).
void CloseAllBut(int keepA, int keepB) {
  const unsigned lo = static_cast<unsigned>(std::min(keepA, keepB));
  const unsigned hi = static_cast<unsigned>(std::max(keepA, keepB));
  if (lo > 0) close_range(0, lo - 1, 0);
  if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
  close_range(hi + 1, ~0U, 0);
}

[[noreturn]] void ChildMain(int deviceFd, int socketFd, int reportDataSize, int writeWaitMs) {
  CloseAllBut(deviceFd, socketFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  uint8_t frame[CWriterProcess::MAX_FRAME];
  uint8_t newer[CWriterProcess::MAX_FRAME];
  for (;;) {
    pollfd p{socketFd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    // The loader closed its end: whatever is still queued is not wanted.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
    ssize_t length = recv(socketFd, frame, sizeof frame, 0);
    if (length <= 0) {
      if (length < 0 && errno == EINTR) continue;
      _exit(0);
    }
    // The newest frame waiting replaces the ones before it.
    for (ssize_t n; (n = recv(socketFd, newer, sizeof newer, MSG_DONTWAIT)) > 0;) {
      std::memcpy(frame, newer, static_cast<size_t>(n));
      length = n;
    }
    WriteAsReports(
        frame, static_cast<size_t>(length), static_cast<size_t>(reportDataSize),
        [&](const uint8_t* report, size_t size) { return WriteReport(deviceFd, report, size, writeWaitMs); });
  }
}

}  // namespace

CWriterProcess::~CWriterProcess() { Stop(); }

bool CWriterProcess::Start(int deviceFd, int reportDataSize, int writeWaitMs) {
  Stop();
  if (reportDataSize <= 0 || reportDataSize > MAX_REPORT) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Two forks: the middle process ends at once and is reaped here, so the
  // writer is nobody's child and never lingers as a zombie of the loader.
  const pid_t middle = fork();
  if (middle < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (middle == 0) {
    if (fork() == 0) ChildMain(deviceFd, pair[1], reportDataSize, writeWaitMs);
    _exit(0);
  }
  close(pair[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  m_nSocket = pair[0];
  return true;
}

bool CWriterProcess::Queue(const uint8_t* frame, int length) {
  if (m_nSocket < 0 || length <= 0 || length > MAX_FRAME) return false;
  return send(m_nSocket, frame, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL) == length;
}

void CWriterProcess::Stop() {
  if (m_nSocket < 0) return;
  close(m_nSocket);
  m_nSocket = -1;
}
