#include "links/writer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "links/hid_reports.h"
#include "platform/fd_write.h"

namespace {

constexpr int MAX_REPORT = static_cast<int>(MAX_HID_REPORT_DATA);
/// Frames one receive takes at most: the newest of them is written.
constexpr unsigned RECEIVE_BATCH = 8;

// Everything below runs in the child, which was forked from a process that
// may have other threads: only async-signal-safe calls, no allocation.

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
  // The child's own copy of the process: static buffers allocate nothing.
  static uint8_t frames[RECEIVE_BATCH][CWriterProcess::MAX_FRAME];
  static uint8_t newest[CWriterProcess::MAX_FRAME];
  mmsghdr messages[RECEIVE_BATCH];
  iovec vectors[RECEIVE_BATCH];
  size_t newestLength = 0;
  for (int flags = MSG_WAITFORONE;;) {
    std::memset(messages, 0, sizeof messages);
    for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
      vectors[i] = {frames[i], sizeof frames[i]};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // One call waits for the next frame and takes, without waiting, the ones
    // queued behind it: no poll before it, no second receive to find out
    // that nothing else is there.
    int received = recvmmsg(socketFd, messages, RECEIVE_BATCH, flags, nullptr);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == EAGAIN && flags == MSG_DONTWAIT) {
      received = 0;  // a backlog that ended on a full batch: its newest frame is taken
    } else if (received <= 0) {
      _exit(0);
    }
    // The newest frame replaces the ones before it (they are resends). An
    // empty one is the end of the stream: the loader closed its end, and
    // whatever is still queued is not wanted.
    for (int i = 0; i < received; ++i) {
      if (messages[i].msg_len == 0) _exit(0);
    }
    if (received > 0) {
      newestLength = messages[received - 1].msg_len;
      std::memcpy(newest, frames[received - 1], newestLength);
    }
    // A full batch is a backlog that built up while a write was held: the
    // rest of it, and the end of the stream if the loader has gone, come
    // first.
    if (received == static_cast<int>(RECEIVE_BATCH)) {
      flags = MSG_DONTWAIT;
      continue;
    }
    flags = MSG_WAITFORONE;
    WriteAsReports(newest, newestLength, static_cast<size_t>(reportDataSize), [&](const uint8_t* report, size_t size) {
      return WriteWithin(deviceFd, report, size, writeWaitMs);
    });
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
