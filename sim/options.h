#pragma once
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "sim/faults.h"
#include "sim/reply_queue.h"

enum class ETransportKind { NONE, UDP, PTY, TTY, HID_TREE, HID_GADGET };

/// Everything the command line sets.
struct CSimOptions {
  ETransportKind eTransport = ETransportKind::NONE;
  std::string strUdpEndpoint;
  std::string strHidRoot;
  std::string strDevicePath;  ///< --tty and --hid-gadget
  uint32_t nVendorId = 0x4D8;
  uint32_t nProductId = 0x3C;
  CBoardConfig board;
  CFaultConfig faults;
  CTimingConfig timing;
  std::string strDumpPath;
  uint64_t nMaxRequests = 0;  ///< 0: no limit
  bool bVerbose = false;
};

/// What parsing came to: run the board, or exit with `nExitStatus` (0 after
/// --help; 2 after a usage error, in `strError`). Both are printed here.
struct CSimParseResult {
  bool bRun = false;
  int nExitStatus = 0;
  std::string strError;
  CSimOptions options;
};

/// Parses argv.
CSimParseResult ParseOptions(int argc, char** argv);
