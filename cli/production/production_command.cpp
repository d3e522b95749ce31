#include "cli/production/production_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/interrupts.h"
#include "cli/production/board_run.h"
#include "cli/production/run_once.h"
#include "cli/production/watch.h"
#include "platform/file_path.h"

namespace {
/// --trace with several boards: the run begins the one file that every
/// board's loader appends its lines to. 0, or the exit status after the
/// error has been said.
int BeginTraceFile(const COptions& options, CReporter& reporter) {
  if (options.strTraceFile.empty()) return 0;
  errno = 0;
  std::FILE* file = OpenFileUtf8(options.strTraceFile, "w");
  if (file != nullptr) {
    std::fclose(file);
    return 0;
  }
  const std::string error =
      "--trace: cannot write " + options.strTraceFile + ": " + std::strerror(errno != 0 ? errno : EACCES);
  reporter.Error(error);
  PrintResultEvent(reporter, CProductionSummary::Of(Outcome::USAGE, error));
  return EXIT_STATUS_USAGE;
}
}  // namespace

int RunProductionCommand(const COptions& options, CReporter& reporter) {
  if (const int status = BeginTraceFile(options, reporter); status != 0) return status;
  // Never destroyed: the thread that takes stop requests may post to it
  // until the process has gone, after every static destructor.
  static CParentQueue* const queue = new CParentQueue;
  // An interrupt is an event like the others: the run passes it on to the
  // boards' loaders, which stop cleanly and say where. A second one ends this
  // process at once; the boards' loaders, asked to stop already, end on their own.
  const CInterruptWake wake([] {
    CParentEvent event;
    event.kind = CParentEvent::Kind::STOP;
    queue->Post(std::move(event));
  });
  if (options.production.bWatch) return RunWatch(options, reporter, *queue);
  return RunOnce(options, reporter, *queue);
}
