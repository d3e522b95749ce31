#pragma once
#include <string>

#include "protocol/loader_engine.h"

/// One line on what the engine has done on the link, for a person: "link:
/// 5963 requests, 5963 sends (0 resends), 0 timeouts; 1048576 bytes out,
/// 17889 in; 5963 replies, 0 ignored, 0 with a bad CRC".
inline std::string LinkStatisticsText(const CLinkStatistics& s) {
  return "link: " + std::to_string(s.nRequests) + " requests, " + std::to_string(s.nSends) + " sends (" +
         std::to_string(s.nResends) + " resends), " + std::to_string(s.nTimeouts) + " timeouts; " +
         std::to_string(s.nBytesSent) + " bytes out, " + std::to_string(s.nBytesReceived) + " in; " +
         std::to_string(s.nReplies) + " replies, " + std::to_string(s.nIgnoredReplies) + " ignored, " +
         std::to_string(s.nCrcErrors) + " with a bad CRC";
}
