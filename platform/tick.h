#pragma once
#include <chrono>
#include <cstdint>

/// Milliseconds of a monotonic clock, truncated to 32 bits: wraps after
/// about 49.7 days, so compare two ticks only with TickIsAfter. (Named so as
/// not to clash with the system's GetTickCount where <windows.h> is seen.)
uint32_t TickCountMs();

/// TickCountMs() from the clock the system keeps for cheap reads: the same
/// count, behind it by at most one scheduler tick (1 to 10 ms). For the ticks
/// taken on every exchange: where reading the clock enters the kernel (a
/// virtual machine whose clock source has no user-space read), one read costs
/// as much as the host's whole work on a reply. Follows the test source too.
uint32_t CoarseTickCountMs();

/// std::chrono::steady_clock's time from that same cheap clock: behind by at
/// most one scheduler tick, so a deadline set from it comes that much early.
std::chrono::steady_clock::time_point CoarseSteadyNow();

/// True when `tick` is strictly later than `deadline` on the wrapping 32-bit
/// tick counter (their difference, read as a signed 32-bit number, is positive).
constexpr bool TickIsAfter(uint32_t tick, uint32_t deadline) { return static_cast<int32_t>(tick - deadline) > 0; }

/// Tests only: TickCountMs() returns what `source` returns instead of the
/// clock's time (nullptr gives the clock back), so that a test can step time
/// forward and schedules run in microseconds.
void SetTickSourceForTests(uint32_t (*source)());

/// Blocks the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);
