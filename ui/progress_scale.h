#pragma once
#include <algorithm>
#include <cstdint>

/// What the progress bar shows: a position within a range of at most 16 bits.
struct CBarFigures {
  int nPosition;
  int nRange;
};

/// Fits the engine's progress figures into the bar. A file of more than
/// 65,535 records has a longer range than the bar can take: position and
/// range are scaled together, so the bar fills in step with the run (cutting
/// the range to its low 16 bits would show it full long before the end).
inline CBarFigures ScaleToBar(int32_t position, int32_t range) {
  constexpr int32_t BAR_MAXIMUM = 0xFFFF;
  if (range < 0) range = 0;
  position = std::clamp(position, 0, range);
  if (range <= BAR_MAXIMUM) return {position, range};
  return {static_cast<int>(static_cast<int64_t>(position) * BAR_MAXIMUM / range), BAR_MAXIMUM};
}
