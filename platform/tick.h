#pragma once
#include <cstdint>

/// Milliseconds of a monotonic clock, truncated to 32 bits: wraps after
/// about 49.7 days, so compare two ticks only with TickIsAfter. (Named so as
/// not to clash with the system's GetTickCount where <windows.h> is seen.)
uint32_t TickCountMs();

/// True when `tick` is strictly later than `deadline` on the wrapping 32-bit
/// tick counter (their difference, read as a signed 32-bit number, is positive).
constexpr bool TickIsAfter(uint32_t tick, uint32_t deadline) { return static_cast<int32_t>(tick - deadline) > 0; }

/// Tests only: TickCountMs() returns what `source` returns instead of the
/// clock's time (nullptr gives the clock back), so that a test can step time
/// forward and schedules run in microseconds.
void SetTickSourceForTests(uint32_t (*source)());

/// Blocks the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);
