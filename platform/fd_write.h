#pragma once
// Bounded writes to a non-blocking descriptor (Linux only: the HID writer
// process, the links' descriptors and the simulated board's devices).
#include <cstddef>
#include <cstdint>

/// Writes all `length` bytes to the non-blocking `fd`, waiting in poll for
/// room up to `waitMs` in all (the clock is read only once a write finds no
/// room). False when they could not all be written in time, or on an error
/// or a hang-up (a device that has gone). Async-signal-safe and free of
/// allocation: a child forked from a threaded process calls it.
bool WriteWithin(int fd, const uint8_t* bytes, size_t length, int waitMs);
