#include "links/writer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "links/hid_reports.h"
#include "platform/fd_write.h"

/// The page the loader and its writer share: the newest frame under a
/// sequence count (odd while the loader is copying a frame in), whether the
/// child sleeps (then a frame needs a wake-up) and whether the link stopped;
/// and the chained frame with the reply that releases it, under a state word
/// whose generation tells one arming from the next.
struct CWriterProcess::Shared {
  std::atomic<uint32_t> nSequence{0};
  std::atomic<uint32_t> bChildAsleep{0};
  std::atomic<uint32_t> bStopped{0};
  std::atomic<uint32_t> nLength{0};
  std::atomic<uint32_t> nChain{0};       ///< generation << 2 | CHAIN_NONE, _ARMED or _FIRED
  std::atomic<uint32_t> nChainAfter{0};  ///< the frame whose reply releases the chained one
  std::atomic<uint32_t> nChainToken{0};  ///< the chained frame's own name
  std::atomic<uint32_t> nChainLength{0};
  std::atomic<uint32_t> nReplyLength{0};
  uint8_t frame[MAX_FRAME];
  uint8_t chainFrame[MAX_FRAME];
  uint8_t reply[MAX_REPLY];
};

namespace {

constexpr int MAX_REPORT = static_cast<int>(MAX_HID_REPORT_DATA);

/// How long the child stays awake for the next frame once an input report
/// (the board's reply) has arrived after a frame it wrote. The worker reads
/// that reply and builds the next frame well within this, and the frame then
/// finds the child running: its wake-up happened beside the worker's, when
/// the reply came, instead of after the worker's hand-off.
constexpr long AWAKE_FOR_NEXT_FRAME_NS = 500000;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the shared page needs lock-free counters");

constexpr uint32_t CHAIN_NONE = 0;
constexpr uint32_t CHAIN_ARMED = 1;
constexpr uint32_t CHAIN_FIRED = 2;
constexpr uint32_t CHAIN_STATE = 3;

// Everything below runs in the child, which was forked from a process that
// may have other threads: only async-signal-safe calls, no allocation.

/// Keeps the descriptors in `keep` open and closes every other one, standard
/// streams included: the child must hold no pipe that someone waits to see
/// closed (a caller reading the loader's output to its end).
/// (-1 in `keep` keeps nothing.)
void CloseAllBut(int a, int b, int c, int d) {
  int keep[4] = {a, b, c, d};
  std::sort(keep, keep + 4);
  unsigned next = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range(next, ~0U, 0);
}

long NanosecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

enum class Take { NEW, NONE, BUSY };

/// Copies the newest frame out of the shared page when its sequence differs
/// from `*taken`; BUSY while the loader is copying one in.
Take TakeNewest(CWriterProcess::Shared* shared, uint32_t* taken, uint8_t* frame, size_t* length) {
  const uint32_t before = shared->nSequence.load(std::memory_order_acquire);
  if (before == *taken) return Take::NONE;
  if ((before & 1U) != 0) return Take::BUSY;
  const size_t size = std::min<size_t>(shared->nLength.load(std::memory_order_relaxed), CWriterProcess::MAX_FRAME);
  std::memcpy(frame, shared->frame, size);
  // A read-modify-write that changes nothing: its release half keeps the
  // copy above before this second look at the count (no fence needed).
  if (shared->nSequence.fetch_add(0, std::memory_order_acq_rel) != before) return Take::BUSY;
  *taken = before;
  *length = size;
  return Take::NEW;
}

/// True when the loader's end of the socket is closed (Stop, or its exit).
bool LoaderGone(int socketFd, int waitMs) {
  pollfd fd{socketFd, 0, 0};
  return poll(&fd, 1, waitMs) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/// Writes `length` bytes of `frame` to the device as its reports.
void WriteFrame(int deviceFd, const uint8_t* frame, size_t length, int reportDataSize, int writeWaitMs) {
  WriteAsReports(frame, length, static_cast<size_t>(reportDataSize),
                 [&](const uint8_t* report, size_t size) { return WriteWithin(deviceFd, report, size, writeWaitMs); });
}

/// The child's side of a chained frame: the reply seen since its last
/// write, and what it wrote last.
struct CChainWatch {
  uint8_t reply[CWriterProcess::MAX_REPLY];
  size_t nReplyLength = 0;  ///< 0: no input report since the last write
  bool bWritten = false;    ///< nWrittenToken names a frame
  uint32_t nWrittenToken = 0;

  /// The frame named `token` has just been written: replies count from now.
  void Wrote(uint32_t token) {
    bWritten = true;
    nWrittenToken = token;
    nReplyLength = 0;
  }
};

/// Writes the chained frame when it is armed for the frame written last, no
/// newer frame is queued, and the reply seen since begins with the one it
/// waits for; true when it did. The state word's generation makes sure that
/// what was copied out belongs to the arming that is taken.
bool FireChain(CWriterProcess::Shared* shared, CChainWatch* watch, uint32_t taken, int deviceFd, int reportDataSize,
               int writeWaitMs) {
  if (watch->nReplyLength == 0 || !watch->bWritten) return false;
  const uint32_t chain = shared->nChain.load(std::memory_order_acquire);
  if ((chain & CHAIN_STATE) != CHAIN_ARMED) return false;
  if (shared->nChainAfter.load(std::memory_order_relaxed) != watch->nWrittenToken) return false;
  if (shared->nSequence.load(std::memory_order_acquire) != taken) return false;
  const size_t replyLength =
      std::min<size_t>(shared->nReplyLength.load(std::memory_order_relaxed), sizeof watch->reply);
  if (replyLength == 0 || replyLength > watch->nReplyLength ||
      std::memcmp(watch->reply, shared->reply, replyLength) != 0)
    return false;
  static uint8_t frame[CWriterProcess::MAX_FRAME];
  const size_t length = std::min<size_t>(shared->nChainLength.load(std::memory_order_relaxed), sizeof frame);
  std::memcpy(frame, shared->chainFrame, length);
  const uint32_t token = shared->nChainToken.load(std::memory_order_relaxed);
  uint32_t expected = chain;
  if (!shared->nChain.compare_exchange_strong(expected, (chain & ~CHAIN_STATE) | CHAIN_FIRED,
                                              std::memory_order_acq_rel))
    return false;
  WriteFrame(deviceFd, frame, length, reportDataSize, writeWaitMs);
  watch->Wrote(token);
  return true;
}

[[noreturn]] void ChildMain(CWriterProcess::Shared* shared, int deviceFd, int readerFd, int socketFd, int wakeFd,
                            int reportDataSize, int writeWaitMs) {
  CloseAllBut(deviceFd, readerFd, socketFd, wakeFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  static uint8_t frame[CWriterProcess::MAX_FRAME];
  size_t length = 0;
  uint32_t taken = 0;
  CChainWatch watch;
  // With a reader of its own the child reads every input report as it
  // comes. Without one, the device's input is watched only between a
  // written frame and its reply, since a reply the worker has not read yet
  // stays readable. Neither once the device reports an error: a device that
  // has gone is "ready" on every call.
  bool reading = readerFd >= 0;
  bool watchDevice = !reading;
  bool replyDue = false;
  // A frame found right after a write was queued while that write was in
  // progress, maybe held for seconds: whether the loader is still there is
  // asked before it is written.
  bool justWrote = false;
  for (;;) {
    const Take take = TakeNewest(shared, &taken, frame, &length);
    if (take == Take::NEW) {
      if (shared->bStopped.load(std::memory_order_acquire) != 0) _exit(0);
      if (justWrote && LoaderGone(socketFd, 0)) _exit(0);
      WriteFrame(deviceFd, frame, length, reportDataSize, writeWaitMs);
      watch.Wrote(taken);
      replyDue = watchDevice;
      justWrote = true;
      continue;
    }
    if (take == Take::BUSY) {
      // The loader is copying a frame in: a moment. A loader killed in the
      // middle of that copy leaves the count odd for good.
      if (LoaderGone(socketFd, 0)) _exit(0);
      sched_yield();
      continue;
    }
    justWrote = false;
    // Nothing new: sleep until a wake-up, input, or the loader's end.
    shared->bChildAsleep.store(1, std::memory_order_seq_cst);
    if (shared->nSequence.load(std::memory_order_seq_cst) != taken) {
      shared->bChildAsleep.store(0, std::memory_order_relaxed);
      continue;
    }
    pollfd fds[3] = {{socketFd, 0, 0}, {wakeFd, POLLIN, 0}, {reading ? readerFd : deviceFd, POLLIN, 0}};
    const int ready = poll(fds, reading || replyDue ? 3 : 2, -1);
    shared->bChildAsleep.store(0, std::memory_order_relaxed);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) _exit(0);
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)read(wakeFd, &count, sizeof count);
      continue;
    }
    replyDue = false;
    if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      reading = false;
      watchDevice = false;
      continue;
    }
    if (reading) {
      uint8_t report[CWriterProcess::MAX_REPLY];
      const ssize_t n = read(readerFd, report, sizeof report);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        reading = false;
        continue;
      }
      if (!watch.bWritten) continue;
      std::memcpy(watch.reply, report, static_cast<size_t>(n));
      watch.nReplyLength = static_cast<size_t>(n);
      if (FireChain(shared, &watch, taken, deviceFd, reportDataSize, writeWaitMs)) {
        justWrote = true;
        continue;
      }
    }
    // The reply is in: stay awake for the next frame (queued, or a chain
    // armed just now), yielding the processor to anything else that wants
    // it, for a bounded time.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned pass = 1; shared->nSequence.load(std::memory_order_acquire) == taken; ++pass) {
      if (FireChain(shared, &watch, taken, deviceFd, reportDataSize, writeWaitMs)) {
        justWrote = true;
        break;
      }
      if (pass % 16 == 0 && NanosecondsSince(start) >= AWAKE_FOR_NEXT_FRAME_NS) break;
      sched_yield();
    }
  }
}

}  // namespace

CWriterProcess::~CWriterProcess() { Stop(); }

bool CWriterProcess::Start(int deviceFd, int readerFd, int reportDataSize, int writeWaitMs) {
  Stop();
  const auto closeReader = [&] {
    if (readerFd >= 0) close(readerFd);
    return false;
  };
  if (reportDataSize <= 0 || reportDataSize > MAX_REPORT) return closeReader();
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return closeReader();
  auto* shared = new (page) Shared();
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pair[2] = {-1, -1};
  const auto fail = [&] {
    for (const int fd : {wakeFd, pair[0], pair[1]})
      if (fd >= 0) close(fd);
    munmap(page, sizeof(Shared));
    return closeReader();
  };
  if (wakeFd < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail();
  // Two forks: the middle process ends at once and is reaped here, so the
  // writer is nobody's child and never lingers as a zombie of the loader.
  const pid_t middle = fork();
  if (middle < 0) return fail();
  if (middle == 0) {
    if (fork() == 0) ChildMain(shared, deviceFd, readerFd, pair[1], wakeFd, reportDataSize, writeWaitMs);
    _exit(0);
  }
  close(pair[1]);
  m_bHasReader = readerFd >= 0;
  closeReader();  // the child's alone
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  m_nSocket = pair[0];
  m_nWake = wakeFd;
  m_pShared = shared;
  m_nLastToken = 0;
  return true;
}

bool CWriterProcess::Queue(const uint8_t* frame, int length) {
  if (m_pShared == nullptr || length <= 0 || length > MAX_FRAME) return false;
  // The newest frame replaces one the child has not taken yet: with one
  // request outstanding, an older one is a resend of what this replaces.
  // Odd while the frame is copied in; the acquire half of the increment
  // keeps the copy after it.
  m_pShared->nSequence.fetch_add(1, std::memory_order_acq_rel);
  std::memcpy(m_pShared->frame, frame, static_cast<size_t>(length));
  m_pShared->nLength.store(static_cast<uint32_t>(length), std::memory_order_relaxed);
  m_nLastToken = m_pShared->nSequence.fetch_add(1, std::memory_order_seq_cst) + 1;
  // A child that is awake finds the frame by itself; one that sleeps is
  // woken (an eventfd: its wake-up does not make the scheduler assume that
  // the worker is about to sleep, which it is not).
  if (m_pShared->bChildAsleep.load(std::memory_order_seq_cst) != 0) {
    const uint64_t one = 1;
    (void)write(m_nWake, &one, sizeof one);
  }
  return true;
}

bool CWriterProcess::Chain(const uint8_t* frame, int length, const uint8_t* reply, int replyLength) {
  if (m_pShared == nullptr || !m_bHasReader || length <= 0 || length > MAX_FRAME || replyLength <= 0 ||
      replyLength > MAX_REPLY)
    return false;
  // A chain nobody took back (its request ended otherwise) is over: what
  // was queued since is newer than its frame.
  const uint32_t chain = m_pShared->nChain.load(std::memory_order_acquire);
  if ((chain & CHAIN_STATE) == CHAIN_ARMED) return false;
  if ((chain & CHAIN_STATE) == CHAIN_FIRED) m_nChainToken += 2;
  // The child reads these only while the state says armed, and keeps what
  // it read only if the state, generation included, has not moved since.
  std::memcpy(m_pShared->chainFrame, frame, static_cast<size_t>(length));
  std::memcpy(m_pShared->reply, reply, static_cast<size_t>(replyLength));
  m_pShared->nChainLength.store(static_cast<uint32_t>(length), std::memory_order_relaxed);
  m_pShared->nReplyLength.store(static_cast<uint32_t>(replyLength), std::memory_order_relaxed);
  m_pShared->nChainAfter.store(m_nLastToken, std::memory_order_relaxed);
  m_pShared->nChainToken.store(m_nChainToken, std::memory_order_relaxed);
  m_pShared->nChain.store(((chain & ~CHAIN_STATE) + (CHAIN_STATE + 1)) | CHAIN_ARMED, std::memory_order_release);
  return true;
}

bool CWriterProcess::TakeChain() {
  if (m_pShared == nullptr) return false;
  const uint32_t chain = m_pShared->nChain.fetch_and(~CHAIN_STATE, std::memory_order_acq_rel);
  if ((chain & CHAIN_STATE) != CHAIN_FIRED) return false;
  m_nLastToken = m_nChainToken;
  m_nChainToken += 2;
  return true;
}

void CWriterProcess::DisarmChain() {
  if (m_pShared == nullptr) return;
  uint32_t chain = m_pShared->nChain.load(std::memory_order_acquire);
  while ((chain & CHAIN_STATE) == CHAIN_ARMED &&
         !m_pShared->nChain.compare_exchange_weak(chain, chain & ~CHAIN_STATE, std::memory_order_acq_rel)) {
  }
}

void CWriterProcess::Stop() {
  if (m_pShared == nullptr) return;
  m_pShared->bStopped.store(1, std::memory_order_release);
  close(m_nSocket);
  close(m_nWake);
  munmap(m_pShared, sizeof(Shared));
  m_nSocket = -1;
  m_nWake = -1;
  m_pShared = nullptr;
  m_bHasReader = false;
}
