#pragma once
#include <string>

#include "cli/output/exit_codes.h"
#include "protocol/loader_engine.h"

/// How a command ended, as its JSON result and its exit status tell it.
struct CCommandResult {
  Outcome outcome = Outcome::SUCCESS;
  std::string strMessage;  ///< what went wrong: the log sentence or the reason; empty after success
  std::string strDetail;   ///< what failed in detail and what to do (the line after the message)
  std::string strStep;     ///< the step that failed or was interrupted; empty for none
  /// The board's CRC over the image range matched the file's during this run.
  bool bVerified = false;
  bool bLinkOpened = false;    ///< a link was opened; `statistics` holds its counters
  CLinkStatistics statistics;  ///< the engine's counters at the end
  int nInterruptStatus = 0;    ///< INTERRUPTED: 128 + the signal
  /// A programming step cut off (interrupted, unanswered, removed): records
  /// of the file, from its first, that the board acknowledged; -1 otherwise.
  int32_t nRecordsAcknowledged = -1;

  int ExitStatus() const { return outcome == Outcome::INTERRUPTED ? nInterruptStatus : ExitStatusOf(outcome); }
};
