/*
 * Feeds received bytes to the board model, puts each finished reply through the fault shaper and
 * hands the result to the queue that paces it onto the transport. The board, the faults and the
 * queue keep separate state and counters, which Finish gathers into one report. The request limit
 * ends the intake in Received, while replies already queued still leave through Flush.
 */
#include "sim/board_server.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

CBoardServer::CBoardServer(const CSimOptions& options)
    : m_options(options), m_board(options.board), m_faults(options.faults), m_queue(options.timing) {}

void CBoardServer::Received(CTransport& transport, const uint8_t* bytes, size_t count, uint64_t nowNs) {
  uint8_t shaped[SHAPED_CAPACITY];
  size_t pos = 0;
  // The flag is tested before each request, so input behind the last allowed one is left unread:
  // with a limit of 1 and two requests in one read, only the first is handled.
  while (pos < count && !m_bFinishing) {
    const size_t used = m_board.Feed(bytes + pos, count - pos);
    const uint64_t arrivedNs = m_queue.NoteReceived(used, nowNs);
    pos += used;
    if (!m_board.HasRequest()) continue;
    if (m_options.bVerbose)
      std::fprintf(stderr, "board-sim: request %u, %zu body bytes\n", m_board.RequestBody()[0],
                   m_board.RequestLength());
    CBoardReply reply;
    m_board.HandleRequest(reply);
    ++m_nHandled;
    if (reply.bRunApplication) {
      std::printf("run application\n");
      std::fflush(stdout);
    }
    // A request without a reply skips Shape, so it does not count towards "every Nth reply".
    if (reply.nLength != 0) {
      size_t length = 0;
      const int copies = m_faults.Shape(reply.body, reply.nLength, shaped, &length);
      if (copies > 0) m_queue.Push(transport, shaped, length, copies, arrivedNs, reply.nBusyUs, nowNs);
    }
    // Tested after the push, so the request that reaches the limit still has its reply queued.
    if (m_options.nMaxRequests != 0 && m_nHandled >= m_options.nMaxRequests) m_bFinishing = true;
  }
}

void CBoardServer::Finish() const {
  // A failed dump only prints a message; the counters below are still reported.
  if (!m_options.strDumpPath.empty() && !m_board.Flash().Dump(m_options.strDumpPath.c_str()))
    std::fprintf(stderr, "board-sim: --dump %s: %s\n", m_options.strDumpPath.c_str(), std::strerror(errno));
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
