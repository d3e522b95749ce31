/*
 * Supplies millisecond ticks from the precise or the coarse steady clock, both through one helper
 * that lets a test source take over.
 */
#include "platform/tick.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<uint32_t (*)()> g_tickSource{nullptr};

/// The tick of a steady_clock time, or the test source's when one is set.
uint32_t TickOf(std::chrono::steady_clock::time_point (*now)()) {
  using namespace std::chrono;
  if (uint32_t(*source)() = g_tickSource.load(std::memory_order_acquire)) return source();
  // The cast keeps the low 32 bits: 4294967295 ms is followed by 0.
  return static_cast<uint32_t>(duration_cast<milliseconds>(now().time_since_epoch()).count());
}
}  // namespace

void SetTickSourceForTests(uint32_t (*source)()) { g_tickSource.store(source, std::memory_order_release); }

uint32_t TickCountMs() { return TickOf(&std::chrono::steady_clock::now); }

uint32_t CoarseTickCountMs() { return TickOf(&CoarseSteadyNow); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
