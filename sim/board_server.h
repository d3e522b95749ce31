#pragma once
#include <cstddef>
#include <cstdint>

#include "sim/board.h"
#include "sim/faults.h"
#include "sim/options.h"
#include "sim/reply_queue.h"

/// The board behind one transport: requests in, shaped and paced replies
/// out, until the request limit is reached. Shared by the main loops of
/// every system; they only wait differently.
class CBoardServer {
 public:
  explicit CBoardServer(const CSimOptions& options);

  /// Sends the replies that are due; returns when the next one is (0: none queued).
  uint64_t Flush(CTransport& transport, uint64_t nowNs) { return m_queue.Flush(transport, nowNs); }
  /// Handles `count` received bytes: every request they complete is answered.
  void Received(CTransport& transport, const uint8_t* bytes, size_t count, uint64_t nowNs);
  /// The request limit was reached: only the queued replies remain.
  bool IsFinishing() const { return m_bFinishing; }
  bool IsIdle() const { return m_queue.IsEmpty(); }
  /// Writes --dump and prints the counters; at the end of a run.
  void Finish() const;

 private:
  const CSimOptions& m_options;
  CBoard m_board;
  CFaults m_faults;
  CReplyQueue m_queue;
  uint64_t m_nHandled = 0;
  bool m_bFinishing = false;
};
