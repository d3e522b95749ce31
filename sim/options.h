#pragma once
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "sim/faults.h"
#include "sim/reply_queue.h"

enum class ETransportKind { NONE, UDP, PTY, HID };

/// Everything the command line sets.
struct CSimOptions {
  ETransportKind eTransport = ETransportKind::NONE;
  std::string strUdpEndpoint;
  std::string strHidRoot;
  uint32_t nVendorId = 0x4D8;
  uint32_t nProductId = 0x3C;
  CBoardConfig board;
  CFaultConfig faults;
  CTimingConfig timing;
  std::string strDumpPath;
  uint64_t nMaxRequests = 0;  ///< 0: no limit
  bool bVerbose = false;
  bool bHelp = false;
};

/// Parses argv. False with `error` set for a usage mistake (exit status 2).
bool ParseOptions(int argc, char** argv, CSimOptions& options, std::string& error);

/// The --help text.
const char* UsageText();
