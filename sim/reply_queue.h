#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/transport.h"

/// When replies leave the board, and in which pieces.
struct CTimingConfig {
  uint32_t nDelayMs = 0;  ///< added to every reply
  uint32_t nBaud = 0;     ///< 0: no line model; else 8N1 wire time, 10 bits a byte
  size_t nSplit = 0;      ///< 0: a reply goes out whole; else in pieces of this many bytes
};

/// The board's time line. It is one processor working through the requests
/// in order: a request is handled once it has fully arrived and the previous
/// one is done, takes its modelled busy time, and its reply is ready after
/// the extra delay. With a baud rate both directions are modelled as a serial
/// line: received bytes occupy the line for their wire time one after the
/// other (a request "arrives" when its last byte would have), and every piece
/// of a reply is written at the moment its last byte would have left the
/// board's transmitter, which sends one piece after the other. Without any
/// modelled time a reply is sent as soon as it is queued.
class CReplyQueue {
 public:
  explicit CReplyQueue(const CTimingConfig& config = {});

  /// Notes `count` bytes read at `nowNs`; returns the time the last of them
  /// arrived on the modelled line (`nowNs` without a baud rate).
  uint64_t NoteReceived(size_t count, uint64_t nowNs);
  /// Schedules the reply to a request that arrived at `arrivedNs` and kept
  /// the board busy for `busyUs`: `copies` times the `length` bytes. Pieces
  /// that are due by `nowNs` are sent at once.
  void Push(CTransport& transport, const uint8_t* bytes, size_t length, int copies, uint64_t arrivedNs, uint64_t busyUs,
            uint64_t nowNs);
  /// Sends every piece due by `nowNs`. Returns the time the next one is due,
  /// or 0 when none is waiting.
  uint64_t Flush(CTransport& transport, uint64_t nowNs);
  bool IsEmpty() const { return m_pending.empty(); }
  uint64_t PiecesSent() const { return m_nSent; }

 private:
  struct CPiece {
    uint64_t nDueNs;
    std::vector<uint8_t> bytes;
  };

  CTimingConfig m_config;
  uint64_t m_nByteNs = 0;       ///< wire time of one byte, 0 without a baud rate
  uint64_t m_nRxFreeNs = 0;     ///< when the modelled receive line is idle again
  uint64_t m_nBusyUntilNs = 0;  ///< when the board has finished the previous request
  uint64_t m_nTxFreeNs = 0;     ///< when the last scheduled piece has left
  std::deque<CPiece> m_pending;
  uint64_t m_nSent = 0;
};
