#include "ops/sequencer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ops/resume_probe.h"
#include "image/hex_image.h"
#include "platform/format.h"
#include "platform/notify.h"
#include "platform/tick.h"
#include "protocol/loader_engine.h"

namespace {
/// A check asks about the flash window in pieces of at most this size.
constexpr uint32_t CHECK_PIECE_SIZE = 0x10000;
/// The image's range is asked about in at least this many pieces. A change
/// whose own CRC is 0 hides from every range that holds all of it (the CRC
/// starts at 0, so bytes that agree before or after it change nothing); a
/// change spread over the range is found by pieces that cut it apart.
constexpr uint32_t CHECK_RANGE_PIECES = 16;

/// The pieces a check asks about after the whole range: the range in
/// CHECK_RANGE_PIECES or more, then the rest of the window in pieces cut at
/// every 64 KiB.
std::vector<std::pair<uint32_t, uint32_t>> CheckPieces(uint32_t start, uint32_t length) {
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  const uint32_t end = start + length;
  uint32_t size = (length + CHECK_RANGE_PIECES - 1) / CHECK_RANGE_PIECES;
  size = std::min(CHECK_PIECE_SIZE, std::max<uint32_t>(4, (size + 3) / 4 * 4));
  for (uint32_t at = start; at < end; at += std::min(size, end - at)) pieces.emplace_back(at, std::min(size, end - at));
  const uint32_t windowEnd = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE;
  const auto outside = [&pieces](uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to;) {
      const uint32_t next = std::min(to, (at / CHECK_PIECE_SIZE + 1) * CHECK_PIECE_SIZE);
      pieces.emplace_back(at, next - at);
      at = next;
    }
  };
  outside(FLASH_IMAGE_BASE, std::max(FLASH_IMAGE_BASE, std::min(start, windowEnd)));
  outside(std::max(FLASH_IMAGE_BASE, end), windowEnd);
  return pieces;
}

/// Blocking runs: the longest wait for a notification before Poll, while
/// programming (progress shows in between), while a run-application frame
/// goes out, and otherwise.
constexpr uint32_t PROGRESS_POLL_MS = 20;
constexpr uint32_t RUN_APP_POLL_MS = 1;
constexpr uint32_t NOTIFY_POLL_MS = 100;
}  // namespace

CSequencer::CSequencer(CLoaderEngine& engine, CRunObserver& observer, CSequencerOptions options)
    : m_engine(engine), m_observer(observer), m_options(options) {}

uint16_t ScaledInterval(const COperation& operation, double scale) {
  const double scaled = std::round(static_cast<double>(operation.nIntervalMs) * scale);
  return static_cast<uint16_t>(std::clamp(scaled, 1.0, 65535.0));
}

uint16_t CSequencer::Interval(const COperation& operation) const {
  return ScaledInterval(operation, m_options.dIntervalScale);
}

void CSequencer::Log(const char* sentence, LogKind kind) {
  if (sentence != nullptr) m_observer.OnLog(sentence, kind);
}

bool CSequencer::Start(std::vector<Operation> plan) {
  ++m_nRunId;
  m_plan = std::move(plan);
  m_nStep = 0;
  m_bPlanErases = std::find(m_plan.begin(), m_plan.end(), Operation::FULL_RUN_ERASE) != m_plan.end();
  m_bResumed = false;
  if (m_options.pResume != nullptr) m_engine.SetRecordSubset({});
  if (!m_plan.empty() && BeginStep()) return true;
  m_plan.clear();
  return false;
}

void CSequencer::Cancel() {
  ++m_nRunId;
  m_plan.clear();
  m_nStep = 0;
}

bool CSequencer::BeginStep() {
  const COperation& operation = OperationOf(Current());
  const CLinkStatistics statistics = m_engine.Statistics();
  m_nStepStartTick = TickCountMs();
  m_nStepStartBytes = statistics.nBytesSent;
  m_nSendsSeen = statistics.nSends;
  m_nLastActivityTick = m_nStepStartTick;
  m_nCheckPiece = 0;
  if (Current() == Operation::RESUME_PROBE) {
    if (!BeginProbeVerify()) return false;
  } else if (!m_engine.SendCommand(operation.nCommand, operation.nSends, Interval(operation))) {
    return false;
  }
  m_observer.OnStepStarted(Current());
  // Nothing ever answers this request: its sentence says it was issued.
  if (operation.nCommand == CMD_RUN_APP) Log(operation.szSuccess, LogKind::STEP);
  return true;
}

void CSequencer::EndStep(CStepReport report) {
  m_lastResult = report.result;
  const uint64_t runId = m_nRunId;
  const bool goesOn = (report.result == StepResult::DONE || report.bRetried) && m_nStep + 1 < m_plan.size();
  report.bLast = !goesOn;
  if (!goesOn) {
    m_plan.clear();
    m_nStep = 0;
  }
  m_observer.OnStepEnded(report);
  // The observer may have started or cancelled a run meanwhile.
  if (!goesOn || runId != m_nRunId) return;
  ++m_nStep;
  if (BeginStep()) return;
  CStepReport notSent;
  notSent.op = Current();
  notSent.result = StepResult::NOT_SENT;
  notSent.nStartTick = m_nStepStartTick;
  EndStep(notSent);
}

void CSequencer::Handle(const CNotification& notification, std::optional<Operation> unstarted) {
  if (notification.nMessage != WM_LOADER_RESPONSE && notification.nMessage != WM_LOADER_TIMEOUT) return;
  if (!IsRunning() || notification.wParam != OperationOf(Current()).nCommand) {
    if (!unstarted || notification.wParam != OperationOf(*unstarted).nCommand) return;  // not this run's
    ++m_nRunId;
    m_plan = {*unstarted};
    m_nStep = 0;
    m_nStepStartTick = TickCountMs();
  }
  const COperation& operation = OperationOf(Current());

  CStepReport report;
  report.op = Current();
  report.nStartTick = m_nStepStartTick;
  if (notification.nMessage == WM_LOADER_TIMEOUT) {
    Log(operation.szTimeout, LogKind::FAILURE);
    report.result = StepResult::NO_RESPONSE;
    EndStep(report);
    return;
  }
  const uint8_t low = notification.payload[0];
  const uint8_t high = notification.payload[1];
  switch (operation.nCommand) {
    case CMD_VERSION:
      report.nMajor = static_cast<int8_t>(low);
      report.nMinor = static_cast<int8_t>(high);
      if (operation.szFirstSentence != nullptr)
        m_observer.OnLog(FormatMessageText(operation.szFirstSentence), LogKind::CONNECTED);
      m_observer.OnLog(FormatMessageText(operation.szSuccess, {int64_t{report.nMajor}, int64_t{report.nMinor}}),
                       LogKind::STEP);
      break;
    case CMD_VERIFY:
      // The board's CRC arrives low byte first.
      report.nBoardCrc = static_cast<uint16_t>(low + 256 * high);
      report.nImageCrc = m_engine.ImageCrc();
      if (Current() == Operation::CHECK) {
        EndCheck(report);
        return;
      }
      if (Current() == Operation::RESUME_PROBE) {
        TakeProbeReply(report);
        return;
      }
      report.result = report.nBoardCrc == report.nImageCrc ? StepResult::DONE : StepResult::REFUSED;
      if (report.result == StepResult::REFUSED && m_bResumed && m_bPlanErases) {
        FallBack(report);
        return;
      }
      if (report.result == StepResult::DONE)
        Log(operation.szSuccess, LogKind::STEP);
      else
        Log(operation.szRefusal, LogKind::FAILURE);
      break;
    case CMD_PROGRAM:
      ReportProgress(true);
      Log(operation.szSuccess, LogKind::STEP);
      break;
    default:
      Log(operation.szSuccess, LogKind::STEP);
      break;
  }
  EndStep(report);
}

void CSequencer::EndCheck(CStepReport report) {
  const COperation& operation = OperationOf(report.op);
  const uint32_t piece = m_nCheckPiece;
  const bool agrees = report.nBoardCrc == (piece == 0 ? report.nImageCrc : m_nPieceCrc);
  if (piece == 0) {
    uint32_t start = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    m_engine.ImageRange(&start, &length, &crc);
    m_checkPieces = CheckPieces(start, length);
  }
  if (agrees && piece < m_checkPieces.size()) {
    ++m_nCheckPiece;
    if (m_engine.SendVerifyOver(m_checkPieces[piece].first, m_checkPieces[piece].second, operation.nSends,
                                Interval(operation), &m_nPieceCrc))
      return;
    report.nCheckVerifies = piece + 1;
    m_observer.OnLog("cannot ask the board about the rest of its flash: programming it", LogKind::STEP);
    EndStep(report);
    return;
  }
  report.nCheckVerifies = piece + 1;
  report.bImagePresent = agrees;
  if (piece > 0 && !agrees) {
    // The range's CRC agreed, but not the board's flash: a CRC twin of the
    // file, or old data outside its range.
    char text[160];
    const std::pair<uint32_t, uint32_t> asked = m_checkPieces[piece - 1];
    std::snprintf(text, sizeof text,
                  "board's CRC 0x%04X over 0x%08X-0x%08X differs from the file's 0x%04X (the range's CRC 0x%04X "
                  "agreed): programming it",
                  report.nBoardCrc, asked.first, asked.first + asked.second - 1, m_nPieceCrc, report.nImageCrc);
    report.nImageCrc = m_nPieceCrc;
    m_observer.OnLog(text, LogKind::STEP);
    EndStep(report);
    return;
  }
  if (report.bImagePresent) {
    m_observer.OnLog(
        "the board's CRC agreed over the image's range, over pieces of it and over the rest of the "
        "flash window in pieces of up to 64 KiB (" +
            std::to_string(report.nCheckVerifies) + " verify requests)",
        LogKind::STEP);
    m_observer.OnLog(FormatMessageText(operation.szSuccess, {int64_t{report.nImageCrc}}), LogKind::STEP);
    // What would write the image again has nothing to do.
    const auto writes = [](Operation op) {
      const uint8_t command = OperationOf(op).nCommand;
      return command == CMD_ERASE || command == CMD_PROGRAM || command == CMD_VERIFY;
    };
    m_plan.erase(std::remove_if(m_plan.begin() + static_cast<std::ptrdiff_t>(m_nStep) + 1, m_plan.end(), writes),
                 m_plan.end());
  } else {
    m_observer.OnLog(FormatMessageText(operation.szRefusal, {int64_t{report.nBoardCrc}, int64_t{report.nImageCrc}}),
                     LogKind::STEP);
  }
  EndStep(report);
}

bool CSequencer::BeginProbeVerify() {
  CVerifyRange range;
  if (m_options.pResume == nullptr || !m_options.pResume->Next(&range)) return false;
  const COperation& operation = OperationOf(Operation::RESUME_PROBE);
  return m_engine.SendVerifyOf(range.nStart, range.nLength, range.nCrc, operation.nSends, Interval(operation));
}

void CSequencer::DropLaterSteps(uint8_t command) {
  m_plan.erase(std::remove_if(m_plan.begin() + static_cast<std::ptrdiff_t>(m_nStep) + 1, m_plan.end(),
                              [command](Operation op) { return OperationOf(op).nCommand == command; }),
               m_plan.end());
}

void CSequencer::TakeProbeReply(CStepReport report) {
  CResumeProbe& probe = *m_options.pResume;
  probe.Take(report.nBoardCrc);
  if (probe.Finding() == ResumeFinding::PROBING) {
    // The same step goes on with the next verify.
    m_nSendsSeen = m_engine.Statistics().nSends;
    m_nLastActivityTick = TickCountMs();
    if (BeginProbeVerify()) return;
    report.result = StepResult::NOT_SENT;
    EndStep(report);
    return;
  }
  const int64_t verifies = probe.Verifies();
  switch (probe.Finding()) {
    case ResumeFinding::HOLDS_ALL:
      m_observer.OnLog(FormatMessageText(LOG_RESUME_HOLDS_ALL, {verifies}), LogKind::STEP);
      DropLaterSteps(CMD_ERASE);
      DropLaterSteps(CMD_PROGRAM);
      m_bResumed = true;
      break;
    case ResumeFinding::RESUMABLE:
      m_observer.OnLog(
          FormatMessageText(LOG_RESUME_FROM, {int64_t{probe.HeldRecords()}, int64_t{probe.TotalRecords()}, verifies}),
          LogKind::STEP);
      m_engine.SetRecordSubset(CRecordSubset{true, probe.HeldRecords(), probe.BaseRecord()});
      DropLaterSteps(CMD_ERASE);
      m_bResumed = true;
      break;
    default:
      // Whatever the board holds is only ever written over after an erase.
      if (!m_bPlanErases) {
        Log(LOG_RESUME_FOREIGN_WRITE, LogKind::FAILURE);
        report.result = StepResult::REFUSED;
        break;
      }
      Log(probe.Finding() == ResumeFinding::BOOT_UNKNOWN ? LOG_RESUME_BOOT_UNKNOWN : LOG_RESUME_FOREIGN, LogKind::STEP);
      break;
  }
  EndStep(report);
}

void CSequencer::FallBack(CStepReport report) {
  Log(OperationOf(Current()).szRefusal, LogKind::STEP);
  Log(LOG_RESUME_FALLBACK, LogKind::STEP);
  m_engine.SetRecordSubset({});
  m_bResumed = false;
  const auto next = m_plan.begin() + static_cast<std::ptrdiff_t>(m_nStep) + 1;
  m_plan.insert(next, std::begin(FULL_RUN), std::end(FULL_RUN));
  report.result = StepResult::REFUSED;
  report.bRetried = true;
  EndStep(report);
}

void CSequencer::ReportProgress(bool bFinal) {
  CProgressFigures figures;
  m_engine.GetProgress(&figures.nLines, &figures.nTotal);
  figures.nBytes = m_engine.Statistics().nBytesSent - m_nStepStartBytes;
  figures.nElapsedMs = TickCountMs() - m_nStepStartTick;
  figures.nRate = figures.nElapsedMs > 0 ? figures.nBytes * 1000 / figures.nElapsedMs : 0;
  m_observer.OnProgress(figures, bFinal);
}

void CSequencer::Poll() {
  if (!IsRunning()) return;
  const COperation& operation = OperationOf(Current());
  const uint32_t now = TickCountMs();
  CStepReport report;
  report.op = Current();
  report.nStartTick = m_nStepStartTick;
  if (operation.nCommand == CMD_RUN_APP) {
    // Nothing answers it: the step is over once its one frame is out (or,
    // for a front end that must end on its own, once it had time enough).
    const bool waitedEnough = m_options.bGiveUpWhenQuiet && TickIsAfter(now, m_nStepStartTick + RUN_APP_SEND_WAIT_MS);
    if (!m_engine.HasSendsLeft() || waitedEnough) EndStep(report);
    return;
  }
  if (operation.nCommand == CMD_PROGRAM) ReportProgress(false);
  if (!m_options.bGiveUpWhenQuiet) return;
  // While a request is outstanding the worker sends at least once per
  // interval and ends with a notification. A reply with a code the board
  // does not define ends the request without one: the dialog would then
  // wait for the user, a program that runs unattended gives up once the
  // worker has been quiet for an interval.
  const uint32_t sends = m_engine.Statistics().nSends;
  if (sends != m_nSendsSeen || m_engine.HasSendsLeft()) {
    m_nSendsSeen = sends;
    m_nLastActivityTick = now;
  } else if (TickIsAfter(now, m_nLastActivityTick + Interval(operation) + QUIET_MARGIN_MS)) {
    Log(operation.szTimeout, LogKind::FAILURE);
    report.result = StepResult::NO_RESPONSE;
    EndStep(report);
  }
}

StepResult CSequencer::RunToEnd(CQueueNotifyTarget& queue, const std::function<bool()>& carryOn) {
  while (IsRunning()) {
    const uint8_t command = OperationOf(Current()).nCommand;
    const uint32_t wait = command == CMD_PROGRAM   ? PROGRESS_POLL_MS
                          : command == CMD_RUN_APP ? RUN_APP_POLL_MS
                                                   : NOTIFY_POLL_MS;
    CNotification notification;
    if (queue.Wait(&notification, wait)) {
      if (notification.nMessage == WM_DEVICE_REMOVED) {
        if (!m_engine.IsOwnDevice(LINK_USB, notification.strDevicePath.c_str())) continue;
        m_observer.OnLog(LOG_DEVICE_DISCONNECTED, LogKind::FAILURE);
        CStepReport report;
        report.op = Current();
        report.result = StepResult::DISCONNECTED;
        report.nStartTick = m_nStepStartTick;
        EndStep(report);
        continue;
      }
      Handle(notification);
    }
    Poll();
    if (carryOn && IsRunning() && !carryOn()) break;
  }
  return m_lastResult;
}
