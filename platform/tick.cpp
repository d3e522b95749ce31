#include "platform/tick.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<uint32_t (*)()> g_tickSource{nullptr};
}

void SetTickSourceForTests(uint32_t (*source)()) { g_tickSource.store(source, std::memory_order_release); }

uint32_t TickCountMs() {
  using namespace std::chrono;
  if (uint32_t(*source)() = g_tickSource.load(std::memory_order_acquire)) return source();
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t CoarseTickCountMs() {
  using namespace std::chrono;
  if (uint32_t(*source)() = g_tickSource.load(std::memory_order_acquire)) return source();
  return static_cast<uint32_t>(duration_cast<milliseconds>(CoarseSteadyNow().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
