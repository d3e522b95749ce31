#include "cli/board/session.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/interrupts.h"
#include "cli/board/link_text.h"
#include "cli/output/text_format.h"
#include "ops/resume_probe.h"
#include "platform/tick.h"

namespace {
/// --wait without end.
constexpr uint32_t NO_DEADLINE = UINT32_MAX;

const char* StepResultName(StepResult result) {
  switch (result) {
    case StepResult::DONE:
      return "done";
    case StepResult::REFUSED:
      return "refused";
    case StepResult::NO_RESPONSE:
      return "no_response";
    case StepResult::NOT_SENT:
      return "not_sent";
    case StepResult::DISCONNECTED:
      return "disconnected";
  }
  return "";
}

Outcome OutcomeOf(StepResult result) {
  switch (result) {
    case StepResult::DONE:
      return Outcome::SUCCESS;
    case StepResult::REFUSED:
      return Outcome::VERIFICATION_FAILED;
    case StepResult::DISCONNECTED:
      return Outcome::DISCONNECTED;
    case StepResult::NO_RESPONSE:
    case StepResult::NOT_SENT:
      break;
  }
  return Outcome::NO_RESPONSE;
}

}  // namespace

CBoardSession::CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter, uint64_t imageBytes)
    : m_engine(engine), m_options(options), m_reporter(reporter), m_nImageBytes(imageBytes) {}

CBoardSession::~CBoardSession() { End(); }

bool CBoardSession::Interrupted() const { return InterruptStatus() != 0; }

uint32_t CBoardSession::WaitLeftMs() const {
  if (!m_options.bWait || m_options.dWaitSeconds <= 0) return NO_DEADLINE;
  const double total = m_options.dWaitSeconds * 1000.0;
  const double spent = static_cast<double>(TickCountMs() - m_nWaitStartTick);
  return spent >= total ? 0 : static_cast<uint32_t>(std::min(total - spent, static_cast<double>(NO_DEADLINE - 1)));
}

void CBoardSession::Fail(Outcome outcome, const std::string& message, const std::string& detail,
                         const std::string& step) {
  m_result.outcome = outcome;
  m_result.strMessage = message;
  m_result.strDetail = detail;
  m_result.strStep = step;
  if (outcome == Outcome::INTERRUPTED) m_result.nInterruptStatus = InterruptStatus();
}

void CBoardSession::RunPlan(const std::vector<Operation>& plan) {
  CSequencerOptions options;
  options.dIntervalScale = m_options.dTimeoutScale;
  options.bGiveUpWhenQuiet = true;
  options.pResume = m_pResume;
  CSequencer sequencer(m_engine, *this, options);
  m_runStartStatistics = m_engine.Statistics();
  m_stepStartStatistics = m_runStartStatistics;
  // With a file loaded every request can be built: a plan that cannot even
  // start would wait for an answer that never comes.
  if (!sequencer.Start(plan)) {
    Fail(Outcome::NO_RESPONSE, "nothing could be sent to the board", "", OperationOf(plan.front()).szName);
    m_reporter.Error(m_result.strMessage);
    return;
  }
  sequencer.RunToEnd(m_queue, [this] {
    m_reporter.Tick();
    return !Interrupted();
  });
  if (sequencer.IsRunning()) {
    const Operation step = sequencer.Current();
    sequencer.Cancel();
    Fail(Outcome::INTERRUPTED, InterruptedText(step), "", OperationOf(step).szName);
    if (OperationOf(step).nCommand == CMD_PROGRAM) m_result.nRecordsAcknowledged = m_engine.RecordsAcknowledged();
    return;
  }
  const Outcome outcome = OutcomeOf(m_lastReport.result);
  if (outcome == Outcome::SUCCESS) {
    m_result.outcome = Outcome::SUCCESS;
    return;
  }
  const COperation& operation = OperationOf(m_lastReport.op);
  std::string detail;
  switch (m_lastReport.result) {
    case StepResult::NO_RESPONSE:
      detail = NoResponseDetail(m_lastReport);
      if (operation.nCommand == CMD_PROGRAM) detail += GoOnText();
      break;
    case StepResult::REFUSED: {
      if (m_lastReport.op == Operation::RESUME_PROBE) {
        detail = "'loader program " + m_options.ShownFile() + "' erases the flash and programs the file from the start";
        break;
      }
      uint32_t start = 0;
      uint32_t length = 0;
      uint16_t crc = 0;
      m_engine.ImageRange(&start, &length, &crc);
      detail = "the board's CRC " + Hex16(m_lastReport.nBoardCrc) + " differs from the file's " +
               Hex16(m_lastReport.nImageCrc) + " over " + Hex32(start) + "\u2013" + Hex32(start + length - 1) + " (" +
               GroupedCount(length) + " bytes): the flash does not hold the file's image; 'loader program " +
               m_options.ShownFile() + "' writes it again";
      break;
    }
    case StepResult::DISCONNECTED:
      detail = LinkText(m_options) + " went away during the " + std::string(operation.szName) + " step";
      if (operation.nCommand == CMD_PROGRAM) detail += GoOnText();
      break;
    case StepResult::NOT_SENT:
      detail = std::string("nothing to send for ") + operation.szName;
      break;
    case StepResult::DONE:
      break;
  }
  Fail(outcome, m_strFailureSentence.empty() ? detail : m_strFailureSentence, detail, operation.szName);
  if (operation.nCommand == CMD_PROGRAM) m_result.nRecordsAcknowledged = m_engine.RecordsAcknowledged();
}

CCommandResult CBoardSession::Run(const std::vector<Operation>& plan) {
  m_plan = plan;
  m_result = CCommandResult{};
  m_nWaitStartTick = TickCountMs();
  if (m_options.strTraceFile.empty()) {
    if (m_options.nVerbosity >= 2) m_pTrace = std::make_unique<CFrameTrace>(stderr);
  } else {
    // A board of several shares the run's trace file, begun by the run:
    // its lines are appended, each with the board's mark.
    if (m_options.nBoardNumber > 0) {
      // Appended piece by piece: "[" + ... trips a false -Wrestrict of mingw's GCC 12.
      std::string mark = "[";
      mark += std::to_string(m_options.nBoardNumber);
      mark += "] ";
      m_pTrace = std::make_unique<CFrameTrace>(m_options.strTraceFile, mark);
    } else {
      m_pTrace = std::make_unique<CFrameTrace>(m_options.strTraceFile);
    }
    if (!m_pTrace->Ok()) {
      Fail(Outcome::USAGE, "--trace: cannot write " + m_options.strTraceFile + ": " + std::strerror(errno), "", "");
      m_reporter.Error(m_result.strMessage);
      return m_result;
    }
  }
  const uint32_t openStart = TickCountMs();
  if (!Open()) return m_result;
  m_bOpen = true;
  m_result.bLinkOpened = true;
  m_reporter.Verbose("link " + LinkText(m_options) + " open after " + DurationText(TickCountMs() - openStart));
  // Interrupts wake the wait for the engine's notifications; the empty
  // notification is one the sequencer ignores.
  CInterruptWake wake([this] { m_queue.Post(CNotification{}); });
  m_engine.SetTraceSink(m_pTrace.get());
  m_engine.StartWorker(&m_queue);
  const bool planRan = !m_options.bWait || WaitForAnswer();
  if (planRan) RunPlan(plan);
  End();
  m_result.statistics = m_engine.Statistics();
  const CLinkStatistics& s = m_result.statistics;
  m_reporter.Verbose("link counters: " + CountOf(s.nRequests, "request") + ", " + CountOf(s.nSends, "send") + " (" +
                     CountOf(s.nResends, "resend") + "), " + CountOf(s.nTimeouts, "timeout") + "; " +
                     GroupedCount(s.nBytesSent) + " bytes sent, " + GroupedCount(s.nBytesReceived) + " received; " +
                     GroupedCount(s.nReplies) + (s.nReplies == 1 ? " reply, " : " replies, ") +
                     GroupedCount(s.nIgnoredReplies) + " ignored, " + GroupedCount(s.nCrcErrors) + " with a bad CRC");
  // The plan's failure sentence is logged already; what failed in detail
  // follows it, once the link is closed.
  if (planRan && m_result.outcome == Outcome::INTERRUPTED)
    m_reporter.Error(m_result.strMessage);
  else if (planRan && m_result.outcome != Outcome::SUCCESS)
    m_reporter.Detail(m_result.strDetail);
  else if (planRan)
    ReportSummary();
  return m_result;
}

void CBoardSession::End() {
  m_engine.StopWorker();
  m_engine.SetTraceSink(nullptr);
  if (m_bOpen && m_engine.IsLinkOpen(m_options.board.type)) m_engine.CloseLink();
  m_bOpen = false;
}

void CBoardSession::ReportSummary() {
  const bool fullRun = std::find(m_plan.begin(), m_plan.end(), Operation::FULL_RUN_VERIFY) != m_plan.end();
  // A board that held the image already was not programmed.
  if (!fullRun || m_nFullRunEndTick == 0 || !m_bProgrammed) return;
  CRunSummary summary;
  uint32_t length = 0;
  m_engine.ImageRange(&summary.nStart, &length, &summary.nCrc);
  summary.nEnd = summary.nStart + (length > 0 ? length - 1 : 0);
  summary.nBytes = m_nImageBytes;
  summary.nRecords = static_cast<uint32_t>(std::max(m_engine.ImageRecords(), 0));
  if (Resumed()) {
    // What this run sent, on top of what the board held.
    summary.nBytes = m_pResume->DataBytesToSend();
    summary.nRecords = m_pResume->RecordsToSend();
  }
  summary.nRequests = m_nProgramRequests;
  summary.nMs = m_nFullRunEndTick - m_nFullRunStartTick;
  summary.nResends = m_result.statistics.nResends - m_runStartStatistics.nResends;
  m_reporter.Summary(summary);
}

void CBoardSession::OnLog(const std::string& sentence, LogKind kind) {
  // The dialog writes the run-application sentence after a bare line feed,
  // which only spaces its log pane.
  const std::string text = !sentence.empty() && sentence[0] == '\n' ? sentence.substr(1) : sentence;
  m_reporter.Log(text, kind == LogKind::FAILURE ? LogKind::FAILURE : LogKind::STEP);
  if (kind == LogKind::FAILURE) m_strFailureSentence = text;
}

void CBoardSession::OnStepStarted(Operation op) {
  // The step's figures count from the end of the step before (or the start
  // of the run): its request is already armed, and may be out, by now.
  m_nStepStartTick = TickCountMs();
  // A resumed run counts from its probe; a full run after it keeps that start.
  if ((op == Operation::FULL_RUN_ERASE || op == Operation::RESUME_PROBE) && m_nFullRunStartTick == 0)
    m_nFullRunStartTick = m_nStepStartTick;
  if (op == Operation::FULL_RUN_ERASE) m_bErased = true;
  if (OperationOf(op).nCommand == CMD_PROGRAM) m_bProgrammed = true;
  m_reporter.StepStarted(OperationOf(op).szName);
}

void CBoardSession::OnStepEnded(const CStepReport& report) {
  m_lastReport = report;
  const COperation& operation = OperationOf(report.op);
  const CLinkStatistics now = m_engine.Statistics();
  const uint32_t ms = TickCountMs() - m_nStepStartTick;
  const uint32_t sends = now.nSends - m_stepStartStatistics.nSends;
  const uint32_t requests = now.nRequests - m_stepStartStatistics.nRequests;
  if (operation.nCommand == CMD_PROGRAM) m_nProgramRequests = requests;
  if (report.op == Operation::FULL_RUN_VERIFY && report.result == StepResult::DONE) m_nFullRunEndTick = TickCountMs();
  std::string timing = std::string(operation.szName) + ": " + StepResultName(report.result) + " in " +
                       DurationText(ms) + ", " + CountOf(sends, "send");
  if (operation.nCommand == CMD_PROGRAM) timing += " in " + CountOf(requests, "request");
  const uint32_t resends = now.nResends - m_stepStartStatistics.nResends;
  if (resends > 0) timing += " (" + CountOf(resends, "resend") + ")";
  m_reporter.Verbose(timing);
  m_reporter.StepEnded(operation.szName, StepResultName(report.result), ms, sends);
  if (operation.nCommand == CMD_VERSION && report.result == StepResult::DONE) {
    m_version = std::make_pair(report.nMajor, report.nMinor);
    m_reporter.Version(report.nMajor, report.nMinor);
  }
  // A check that found another image is done too, but proves nothing.
  // The probe compares parts of the range only.
  if (operation.nCommand == CMD_VERIFY && report.result == StepResult::DONE && report.nBoardCrc == report.nImageCrc &&
      report.op != Operation::RESUME_PROBE)
    m_result.bVerified = true;
  // Nothing of the next step is armed before this returns.
  m_endedStepStartStatistics = m_stepStartStatistics;
  m_stepStartStatistics = now;
}

bool CBoardSession::Resumed() const {
  return m_pResume != nullptr && !m_bErased && m_pResume->Finding() == ResumeFinding::RESUMABLE;
}

void CBoardSession::OnProgress(const CProgressFigures& figures, bool bFinal) {
  if (!Resumed()) {
    m_reporter.Progress("program", figures, m_nImageBytes, bFinal);
    return;
  }
  // A resumed run shows the part it sends: the records the board holds were
  // stepped over at once and took no time.
  CProgressFigures rest = figures;
  const int32_t held = static_cast<int32_t>(m_pResume->HeldRecords());
  rest.nLines = std::max(figures.nLines - held, 0);
  rest.nTotal = std::max(figures.nTotal - held, 0);
  m_reporter.Progress("program", rest, m_pResume->DataBytesToSend(), bFinal);
}
