#pragma once
#include <cstdint>
#include <string>

#include "protocol/loader_engine.h"

/// `value` with thousands separators, as the command line prints counts: "1,048,576".
inline std::string GroupedStatistic(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

/// One line on what the engine has done on the link, for a person: "link:
/// 5,963 requests, 5,963 sends (0 resends), 0 timeouts; 1,048,576 bytes out,
/// 17,889 in; 5,963 replies, 0 ignored, 0 with a bad CRC".
inline std::string LinkStatisticsText(const CLinkStatistics& s) {
  const auto n = [](uint64_t value) { return GroupedStatistic(value); };
  return "link: " + n(s.nRequests) + " requests, " + n(s.nSends) + " sends (" + n(s.nResends) + " resends), " +
         n(s.nTimeouts) + " timeouts; " + n(s.nBytesSent) + " bytes out, " + n(s.nBytesReceived) + " in; " +
         n(s.nReplies) + " replies, " + n(s.nIgnoredReplies) + " ignored, " + n(s.nCrcErrors) + " with a bad CRC";
}
