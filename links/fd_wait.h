#pragma once
// Bounded waits on a link's non-blocking descriptor, shared by the links.
#include <chrono>
#include <cstddef>
#include <cstdint>

/// How a bounded wait for input ended.
enum class ReadWait {
  READY,    ///< the device has input (or an error or hang-up to report)
  TIMEOUT,  ///< the deadline passed
  WOKEN,    ///< the wake descriptor was signalled: the caller has other work
  ROOM,     ///< no input yet, but the device takes output again (asked for only)
};

/// Waits until `fd` is readable, `wakeFd` (-1 for none) is signalled, or
/// `deadline` passes; with `wantRoom` also until `fd` takes output. EINTR is
/// retried within the deadline. Input that is ready wins over room, and both
/// over a wake-up.
/// `firstWaitMs` (when not negative) bounds the first poll instead of the
/// deadline: a caller that has just set the deadline that far ahead spares a
/// clock read; later passes (after a signal, or room to write) go by the deadline.
ReadWait WaitForInput(int fd, int wakeFd, std::chrono::steady_clock::time_point deadline, bool wantRoom = false,
                      int firstWaitMs = -1);

/// Sits out the rest of a read time (used for a device that has gone, which
/// would otherwise report at once on every pass), unless woken first.
void WaitOutReadTime(int wakeFd, std::chrono::steady_clock::time_point deadline);

/// Writes all `length` bytes to the non-blocking `fd`, waiting for room as
/// needed but not past `deadline`. False when the deadline passed first, or
/// on an error or hang-up (a device that has gone).
bool WriteAllBefore(int fd, const uint8_t* data, size_t length, std::chrono::steady_clock::time_point deadline);
