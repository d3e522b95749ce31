/*
 * Runs the simulated board as a single loop: send the replies that are due, wait for input or a
 * stop, then take in what arrived. Received bytes go to the board, and each request they complete
 * is handled at once, its reply passing through the fault shaping into the reply queue. The loop
 * sends queued replies on its next pass, so the queue also decides how long the wait may last.
 * Once the request limit is reached, input is ignored and the loop ends when the queue is empty.
 */
#include "sim/board_loop.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 65536;  // a whole datagram
constexpr uint64_t NS_PER_MS = 1000000;

// Monotonic, so changes to the system's date cannot shift due times; only differences between two
// readings mean anything.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint8_t g_receiveBuffer[RECEIVE_BUFFER_SIZE];

}  // namespace

// Options and transport are kept by reference and must outlive the loop.
CBoardLoop::CBoardLoop(const CSimOptions& options, CTransport& transport, intptr_t stop)
    : m_options(options),
      m_transport(transport),
      m_hStop(stop),
      m_board(options.board),
      m_faults(options.faults),
      m_queue(options.timing),
      m_nStartNs(NowNs()),
      m_bTimed(options.timing.nDelayMs != 0 || options.timing.nBaud != 0 || options.board.nEraseMs != 0 ||
               options.board.nWriteUsPerByte != 0 || options.bVerbose) {}

void CBoardLoop::Run() {
  for (;;) {
    // The clock is read here only while a reply waits for its time: a
    // board that answers at once reads it once per request (on input).
    const uint64_t nowNs = m_queue.IsEmpty() ? 0 : NowNs();
    const uint64_t nextDueNs = m_queue.Flush(m_transport, nowNs);
    // Tested after the flush, so the replies to the last requests still go out before the loop
    // ends.
    if (m_bFinishing && m_queue.IsEmpty()) return;
    if (m_transport.Fd() < 0) m_transport.Revive();
    bool inputReady = false;
    // A stop leaves at once, even with replies still queued.
    if (!Wait(nextDueNs, nowNs, &inputReady)) return;
    if (inputReady && !m_bFinishing && !TakeInput()) return;
  }
}

bool CBoardLoop::Wait(uint64_t nextDueNs, uint64_t nowNs, bool* inputReady) {
  int64_t waitNs = -1;
  // An overdue reply gives 0, a wait that only polls. Due at 5000000 with the clock at 3000000,
  // the wait is 2000000 ns; a revive due in 1 ms then cuts it to 1000000.
  if (nextDueNs != 0) waitNs = nextDueNs > nowNs ? static_cast<int64_t>(nextDueNs - nowNs) : 0;
  const int reviveMs = m_transport.ReviveWaitMs();
  if (reviveMs >= 0 && (waitNs < 0 || waitNs > int64_t{reviveMs} * int64_t{NS_PER_MS}))
    waitNs = int64_t{reviveMs} * int64_t{NS_PER_MS};
  return WaitOnSystem(waitNs, inputReady);
}

bool CBoardLoop::TakeInput() {
  const ssize_t n = m_transport.Receive(g_receiveBuffer, sizeof g_receiveBuffer);
  if (n < 0) {
    std::fprintf(stderr, "board-sim: receive failed: %s\n", errno != 0 ? std::strerror(errno) : "end of file");
    return false;
  }
  // Untimed, every time is 0: each reply is due at once.
  const uint64_t nowNs = m_bTimed ? NowNs() : 0;
  size_t pos = 0;
  // One receive may hold several requests or only part of one; the board keeps a partial one for
  // the next call.
  while (pos < static_cast<size_t>(n)) {
    const size_t used = m_board.Feed(g_receiveBuffer + pos, static_cast<size_t>(n) - pos);
    const uint64_t arrivedNs = m_queue.NoteReceived(used, nowNs);
    pos += used;
    if (!m_board.HasRequest()) continue;
    Answer(arrivedNs, nowNs);
    // Requests that got no reply count too, and bytes behind the last one allowed are dropped.
    if (m_options.nMaxRequests != 0 && m_nHandled >= m_options.nMaxRequests) {
      m_bFinishing = true;
      break;
    }
  }
  return true;
}

void CBoardLoop::Answer(uint64_t arrivedNs, uint64_t nowNs) {
  // Logged before handling, which releases the request. Verbose also turns timing on, so the time
  // here is a real reading.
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
  // With 0 copies nothing is queued and the host gets no answer.
  const int copies = m_faults.Shape(reply.body, reply.nLength, shaped, &length);
  if (copies > 0) m_queue.Push(m_transport, shaped, length, copies, arrivedNs, reply.nBusyUs, nowNs);
}

void CBoardLoop::Finish() {
  const std::string& dump = m_options.strDumpPath;
  // A failed dump is only reported; the statistics still follow.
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
