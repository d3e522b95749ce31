#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// One way of reaching the board: a descriptor to wait on, bytes in, bytes out.
class CTransport {
 public:
  virtual ~CTransport() = default;
  /// Descriptor that becomes readable when input arrives.
  virtual int Fd() const = 0;
  /// Reads what has arrived into `buffer`: the byte count, 0 when nothing
  /// usable came (the descriptor is non-blocking), -1 when the transport broke.
  virtual ssize_t Receive(uint8_t* buffer, size_t capacity) = 0;
  /// Sends one piece of a reply as one unit of the transport (a datagram, a
  /// write, a run of reports). False when it could not be sent; the board
  /// carries on, as a real one would with a lost reply.
  virtual bool Send(const uint8_t* bytes, size_t length) = 0;
  /// While the transport waits to be usable again (Fd() is -1), how often
  /// Revive should be called, in ms; -1 when it needs no call.
  virtual int ReviveWaitMs() const { return -1; }
  /// Tries to make a lost transport usable again.
  virtual void Revive() {}
};
