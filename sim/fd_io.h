#pragma once
// Non-blocking reads on the board's device descriptors; bounded writes are
// WriteWithin (platform/fd_write.h).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/fd_write.h"  // WriteWithin

/// How long a reply may wait for room on its way out before it is given up,
/// as bytes sent to a port nobody reads are lost.
constexpr int SIM_WRITE_WAIT_MS = 200;

/// Reads what is there from the non-blocking `fd`: bytes, 0 for none, -1 when
/// the descriptor is broken (an error, or 0 bytes from a hung-up terminal;
/// errno then says which, 0 for end of file).
ssize_t ReadAvailable(int fd, uint8_t* buffer, size_t capacity);
