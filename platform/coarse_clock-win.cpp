#include "platform/tick.h"

// QueryPerformanceCounter, behind steady_clock, is read in user mode.
std::chrono::steady_clock::time_point CoarseSteadyNow() { return std::chrono::steady_clock::now(); }
