#include <time.h>

#include "platform/tick.h"

std::chrono::steady_clock::time_point CoarseSteadyNow() {
  // steady_clock is CLOCK_MONOTONIC; its coarse twin is answered from the
  // vDSO's data page whatever the clock source, without entering the kernel.
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}
