#pragma once
// `loader program FILE --watch`: program, then again each time FILE is
// rewritten and has settled, until Ctrl-C.
#include "cli/production/board_child.h"
#include "cli/options/options.h"
#include "cli/output/reporter.h"

/// A change counts once the file has been quiet this long: a build writes a
/// file in many pieces, and a complete one ends with its end-of-file record.
constexpr uint32_t WATCH_SETTLE_MS = 300;
/// How often a board that was not there is tried again.
constexpr uint32_t WATCH_BOARD_RETRY_MS = 1000;

/// Runs the watch with `queue` taking the stop requests, until a stop; the
/// exit status is the stop's (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).
int RunWatch(const COptions& options, CReporter& reporter, CParentQueue& queue);
