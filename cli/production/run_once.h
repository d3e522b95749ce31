#pragma once
// A production command run once over its boards (not --watch).
#include "cli/options/options.h"
#include "cli/output/reporter.h"
#include "cli/production/board_child.h"

/// Lists the boards, takes the image, runs every board's loader with
/// `queue` taking their events and the stop requests, then writes the
/// report, the result and the table; the exit status.
int RunOnce(const COptions& options, CReporter& reporter, CParentQueue& queue);
