#pragma once
#include <cstdint>

/// Milliseconds of a monotonic clock, truncated to 32 bits: wraps after
/// about 49.7 days, so compare two ticks only with TickIsAfter. (Named so as
/// not to clash with the system's GetTickCount where <windows.h> is seen.)
uint32_t TickCountMs();

/// True when `tick` is strictly later than `deadline` on the wrapping 32-bit
/// tick counter (their difference, read as a signed 32-bit number, is positive).
constexpr bool TickIsAfter(uint32_t tick, uint32_t deadline) { return static_cast<int32_t>(tick - deadline) > 0; }

/// Blocks the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);
