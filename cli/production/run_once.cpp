#include "cli/production/run_once.h"

#include <cstdio>

#include "cli/production/board_list.h"
#include "cli/production/board_run.h"
#include "cli/production/image_snapshot.h"

namespace {

/// How long the parent's loop waits for an event before it looks again.
constexpr uint32_t EVENT_WAIT_MS = 1000;

/// The run and what it holds while it lasts.
class COnceRun {
 public:
  COnceRun(const COptions& options, CReporter& reporter, CParentQueue& queue)
      : m_options(options), m_reporter(reporter), m_queue(queue) {}
  int Run();

 private:
  const COptions& m_options;
  CReporter& m_reporter;
  CParentQueue& m_queue;
  CReportFile m_report;
};

int COnceRun::Run() {
  if (const int status = OpenRunReport(m_options, m_reporter, m_report); status != 0) return status;
  // The boards first, so that a refused file is reported for each of them.
  const std::vector<CBoardTarget> boards = ResolveBoards(m_options);
  const std::string missing = boards.empty() ? MissingDeviceMessage(m_options) : std::string();
  std::string error;
  const bool hasFile = CommandTakesFile(m_options.command);
  CImageSnapshot snapshot;
  if (hasFile && !snapshot.Take(m_options.strFile, &error)) {
    // A missing temporary folder is the environment's fault, not the file's.
    const Outcome outcome = snapshot.EnvironmentFault() ? Outcome::USAGE : Outcome::FILE_REFUSED;
    if (outcome == Outcome::FILE_REFUSED) m_reporter.Log(LOG_HEX_FAILED, LogKind::FAILURE);
    m_reporter.Error(error);
    if (m_report.IsOpen() && outcome == Outcome::FILE_REFUSED) WriteRefusedReport(m_options, boards, m_report, error);
    PrintResultEvent(m_reporter, CProductionSummary::Of(outcome, error));
    return ExitStatusOf(outcome);
  }
  if (boards.empty()) {
    const std::string& message = missing;
    if (m_reporter.Mode() != OutputMode::JSON) std::fprintf(stderr, "%s\n", message.c_str());
    PrintResultEvent(m_reporter, CProductionSummary::Of(Outcome::LINK_ERROR, message));
    return EXIT_STATUS_LINK;
  }
  CProductionRun run(m_options, m_reporter, m_queue, hasFile ? &snapshot : nullptr, boards);
  run.Start();
  while (!run.Done()) {
    CParentEvent event;
    if (!m_queue.Wait(&event, EVENT_WAIT_MS)) continue;
    if (event.kind == CParentEvent::Kind::STOP)
      run.Stop();
    else
      run.Take(event);
  }
  const std::string reportError = m_report.IsOpen() ? run.WriteReport(m_report, hasFile) : std::string();
  CProductionSummary summary = run.Summary();
  const int status = NoteReport(m_report, reportError, run.ExitStatus(), &summary);
  // The result first: in JSON mode it is the last line (there is no table),
  // in the others it wipes a progress bar before the table.
  PrintResultEvent(m_reporter, summary);
  run.PrintTable();
  return status;
}

}  // namespace

int RunOnce(const COptions& options, CReporter& reporter, CParentQueue& queue) {
  return COnceRun(options, reporter, queue).Run();
}
