/*
 * Turns numbers into the short texts that the command line shows, by snprintf into small local
 * buffers or by joining strings. Scaled gives sizes and rates the same precision, while its
 * callers pick the unit by their own thresholds. Nothing is kept between calls, so the order of
 * use does not matter.
 */
#include "cli/output/text_format.h"

#include <cstdio>

#include "ops/statistics_text.h"

std::string GroupedCount(uint64_t value) { return GroupedStatistic(value); }

namespace {
/// `value` in `unit` with one decimal below 100 and none from there on.
std::string Scaled(double value, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, value < 100.0 ? "%.1f %s" : "%.0f %s", value, unit);
  return text;
}
}  // namespace

std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return GroupedCount(bytes) + (bytes == 1 ? " byte" : " bytes");
  // 1536 bytes are divided to 1.5 and give "1.5 KiB"; 1048576 is the first value shown in MiB.
  if (bytes < 1024 * 1024) return Scaled(static_cast<double>(bytes) / 1024.0, "KiB");
  return Scaled(static_cast<double>(bytes) / (1024.0 * 1024.0), "MiB");
}

std::string RateText(uint64_t bytesPerSecond) {
  // A unit up from 1,000 of the one below: never "1010 KiB/s".
  if (bytesPerSecond < 1000) return std::to_string(bytesPerSecond) + " B/s";
  // The limit is 1,000 KiB rather than 1,024: 1024000 B/s divided by 1048576 is about 0.98 and
  // gives "1.0 MiB/s".
  if (bytesPerSecond < 1000 * 1024) return Scaled(static_cast<double>(bytesPerSecond) / 1024.0, "KiB/s");
  return Scaled(static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0), "MiB/s");
}

std::string DurationText(uint64_t ms) {
  char text[48];
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%llu ms", static_cast<unsigned long long>(ms));
  } else if (ms < 60000) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  } else {
    // Leftover milliseconds are dropped: 185999 becomes 185 seconds, hence "3 min 05 s".
    const uint64_t seconds = ms / 1000;
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string UsbIdsText(uint32_t vendorId, uint32_t productId) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X:%04X", vendorId, productId);
  return text;
}

std::string CountOf(uint64_t count, const std::string& noun) {
  return GroupedCount(count) + " " + noun + (count == 1 ? "" : "s");
}
