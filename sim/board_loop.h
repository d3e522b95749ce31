#pragma once
#include <cstdint>

#include "sim/board.h"
#include "sim/faults.h"
#include "sim/options.h"
#include "sim/reply_queue.h"
#include "sim/transport.h"

/// The board's one loop: waits on the transport and the stop signals, feeds
/// what arrives to the board, and sends the shaped replies when they are due.
/// Only the wait differs per system (board_loop_wait-linux.cpp, -win.cpp).
class CBoardLoop {
 public:
  /// `stop`: what ends the loop when it turns ready. Linux: the descriptor of
  /// the stop signals (signalfd); Windows: an event HANDLE.
  CBoardLoop(const CSimOptions& options, CTransport& transport, intptr_t stop);
  /// Runs until a stop signal, a broken transport or the request limit.
  void Run();
  /// Writes the --dump file, if asked for, and prints the statistics.
  void Finish();

 private:
  /// Waits for input, a signal or the next due reply; false to stop.
  bool Wait(uint64_t nextDueNs, uint64_t nowNs, bool* inputReady);
  /// The system's wait of Wait: at most `waitNs` (-1: no bound) for input or
  /// the stop; false to stop.
  bool WaitOnSystem(int64_t waitNs, bool* inputReady);
  /// Takes what the transport has; false to stop.
  bool TakeInput();
  /// Handles the complete request the board holds and queues its reply.
  void Answer(uint64_t arrivedNs, uint64_t nowNs);
  void PrintStats() const;

  const CSimOptions& m_options;
  CTransport& m_transport;
  intptr_t m_hStop;
#ifdef _WIN32
  void* m_hReadable = nullptr;  ///< WSAEVENT of the transport's socket, made on the first wait
#endif
  CBoard m_board;
  CFaults m_faults;
  CReplyQueue m_queue;
  uint64_t m_nStartNs;
  /// Replies wait for modelled time, or requests are logged with theirs: the
  /// clock is read on input. Otherwise every reply goes out at once and the
  /// clock is never needed (in a virtual machine a read can cost as much as
  /// the board's work on a request).
  bool m_bTimed;
  uint64_t m_nHandled = 0;
  bool m_bFinishing = false;  ///< request limit reached: only the queued replies remain
};
