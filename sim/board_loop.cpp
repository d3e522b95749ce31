#include "sim/board_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 65536;  // a whole datagram
constexpr uint64_t NS_PER_MS = 1000000;

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint8_t g_receiveBuffer[RECEIVE_BUFFER_SIZE];

}  // namespace

CBoardLoop::CBoardLoop(const CSimOptions& options, CTransport& transport, int signalFd)
    : m_options(options),
      m_transport(transport),
      m_nSignalFd(signalFd),
      m_board(options.board),
      m_faults(options.faults),
      m_queue(options.timing),
      m_nStartNs(NowNs()) {}

void CBoardLoop::Run() {
  for (;;) {
    const uint64_t nextDueNs = m_queue.Flush(m_transport, NowNs());
    if (m_bFinishing && m_queue.IsEmpty()) return;
    if (m_transport.Fd() < 0) m_transport.Revive();
    bool inputReady = false;
    if (!Wait(nextDueNs, &inputReady)) return;
    if (inputReady && !m_bFinishing && !TakeInput()) return;
  }
}

bool CBoardLoop::Wait(uint64_t nextDueNs, bool* inputReady) {
  const uint64_t nowNs = NowNs();
  int64_t waitNs = -1;
  if (nextDueNs != 0) waitNs = nextDueNs > nowNs ? static_cast<int64_t>(nextDueNs - nowNs) : 0;
  const int reviveMs = m_transport.ReviveWaitMs();
  if (reviveMs >= 0 && (waitNs < 0 || waitNs > int64_t{reviveMs} * int64_t{NS_PER_MS}))
    waitNs = int64_t{reviveMs} * int64_t{NS_PER_MS};
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(waitNs / 1000000000);
  wait.tv_nsec = static_cast<long>(waitNs % 1000000000);
  // Once the request limit is reached only the signals are watched; a
  // transport waiting to be revived has no descriptor (-1 is skipped).
  pollfd fds[2] = {{m_nSignalFd, POLLIN, 0}, {m_transport.Fd(), POLLIN, 0}};
  const int ready = ppoll(fds, m_bFinishing ? 1 : 2, waitNs >= 0 ? &wait : nullptr, nullptr);
  if (ready < 0) return errno == EINTR;
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info{};
    if (read(m_nSignalFd, &info, sizeof info) > 0 && m_options.bVerbose)
      std::fprintf(stderr, "board-sim: signal %u, stopping\n", info.ssi_signo);
    return false;
  }
  *inputReady = ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return true;
}

bool CBoardLoop::TakeInput() {
  const ssize_t n = m_transport.Receive(g_receiveBuffer, sizeof g_receiveBuffer);
  if (n < 0) {
    std::fprintf(stderr, "board-sim: receive failed: %s\n", errno != 0 ? std::strerror(errno) : "end of file");
    return false;
  }
  const uint64_t nowNs = NowNs();
  size_t pos = 0;
  while (pos < static_cast<size_t>(n)) {
    const size_t used = m_board.Feed(g_receiveBuffer + pos, static_cast<size_t>(n) - pos);
    const uint64_t arrivedNs = m_queue.NoteReceived(used, nowNs);
    pos += used;
    if (!m_board.HasRequest()) continue;
    Answer(arrivedNs, nowNs);
    if (m_options.nMaxRequests != 0 && m_nHandled >= m_options.nMaxRequests) {
      m_bFinishing = true;
      break;
    }
  }
  return true;
}

void CBoardLoop::Answer(uint64_t arrivedNs, uint64_t nowNs) {
  if (m_options.bVerbose)
    std::fprintf(stderr, "board-sim: request %u, %zu body bytes, at %.3f ms\n", m_board.RequestBody()[0],
                 m_board.RequestLength(), static_cast<double>(nowNs - m_nStartNs) / NS_PER_MS);
  CBoardReply reply;
  m_board.HandleRequest(reply);
  ++m_nHandled;
  if (reply.bRunApplication) {
    std::printf("run application\n");
    std::fflush(stdout);
  }
  if (reply.nLength == 0) return;
  uint8_t shaped[SHAPED_CAPACITY];
  size_t length = 0;
  const int copies = m_faults.Shape(reply.body, reply.nLength, shaped, &length);
  if (copies > 0) m_queue.Push(m_transport, shaped, length, copies, arrivedNs, reply.nBusyUs, nowNs);
}

void CBoardLoop::Finish() {
  const std::string& dump = m_options.strDumpPath;
  if (!dump.empty() && !m_board.Flash().Dump(dump.c_str()))
    std::fprintf(stderr, "board-sim: --dump %s: %s\n", dump.c_str(), std::strerror(errno));
  PrintStats();
}

void CBoardLoop::PrintStats() const {
  const CBoardStats& s = m_board.Stats();
  std::fprintf(stderr,
               "board-sim: requests version=%" PRIu64 " erase=%" PRIu64 " program=%" PRIu64 " verify=%" PRIu64
               " run=%" PRIu64 " other=%" PRIu64 "; pieces sent=%" PRIu64 " dropped=%" PRIu64 " corrupted=%" PRIu64
               " duplicated=%" PRIu64 "; bad-crc=%" PRIu64 " overlong=%" PRIu64 "; bytes flash=%" PRIu64
               " boot=%" PRIu64 " stray=%" PRIu64 " bad-records=%" PRIu64 " malformed=%" PRIu64 "\n",
               s.nRequests[1], s.nRequests[2], s.nRequests[3], s.nRequests[4], s.nRequests[5], s.nRequests[0],
               m_queue.PiecesSent(), m_faults.Dropped(), m_faults.Corrupted(), m_faults.Duplicated(),
               m_board.BadCrcCount(), m_board.OverlongCount(), s.nFlashBytes, s.nBootBytes, s.nStrayBytes,
               s.nBadRecords, s.nMalformed);
}
