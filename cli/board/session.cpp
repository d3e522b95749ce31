#include "cli/board/session.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/interrupts.h"
#include "cli/board/link_text.h"
#include "cli/output/text_format.h"
#include "links/hid_link.h"
#include "links/serial_link.h"
#include "platform/file_path.h"
#include "platform/folder_watch.h"
#include "platform/resolve.h"
#include "platform/tick.h"

namespace {
/// --wait: a device that is there but cannot be opened this long (udev not
/// done with its permissions yet, a port held by another program) is a
/// failure of its own, said at once rather than at the end of the wait.
constexpr uint32_t ACCESS_GRACE_MS = 2000;
/// --wait: the longest pause between two looks, even without a change seen
/// (a folder that cannot be watched, an event missed while not watching).
constexpr uint32_t RECHECK_MS = 1000;
/// --wait: a board that has not answered this long is waited for aloud.
constexpr uint32_t WAIT_NOTICE_MS = 500;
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

/// The USB HID devices with the link's IDs.
std::vector<CHidDeviceInfo> MatchingHidDevices(const COptions& options) {
  std::vector<CHidDeviceInfo> matches;
  for (CHidDeviceInfo& device : EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot)) {
    if (device.IsUsbDevice(options.nVendorId, options.nProductId)) matches.push_back(std::move(device));
  }
  return matches;
}

/// Which of the matching devices the link may open: the node asked for, the
/// one with the serial number asked for, or the first when several match
/// (said in `notice`). False when the serial number matches none.
bool ChooseHidDevice(const COptions& options, std::string* node, std::string* notice) {
  node->clear();
  if (!options.strHidDevice.empty()) {
    *node = options.strHidDevice;
    return true;
  }
  const std::vector<CHidDeviceInfo> matches = MatchingHidDevices(options);
  if (!options.strHidSerialNumber.empty()) {
    for (const CHidDeviceInfo& device : matches) {
      if (device.strSerialNumber != options.strHidSerialNumber) continue;
      *node = device.strNodePath;
      return true;
    }
    return false;
  }
  if (matches.size() > 1) {
    // Never whichever opens first: the board programmed is the one named.
    *node = matches.front().strNodePath;
    const std::string serial = matches.front().strSerialNumber;
    *notice = std::to_string(matches.size()) + " USB HID devices match " + LinkTarget(options) + "; using " + *node +
              (serial.empty() ? "" : " (serial number " + serial + ")") +
              "; choose one with --device PATH or --serial-number S ('loader list' shows them)";
  }
  return true;
}

/// The nearest folder at or above `path`'s folder that exists, to watch for
/// `path` to appear (/dev/serial/by-id itself comes with the first adapter).
std::string NearestFolder(const std::string& path) {
  std::filesystem::path folder = PathFromUtf8(path).parent_path();
  std::error_code ignored;
  while (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  const std::u8string text = folder.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

std::string CBoardSession::CLinkMessages::Text() const {
  std::string text;
  for (const CMessageBoxRequest& request : requests) {
    if (!text.empty()) text += '\n';
    text += request.strText;
    if (!request.strDetail.empty()) text += '\n' + request.strDetail;
  }
  return text;
}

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

bool CBoardSession::TryOpen(CLinkMessages* messages) {
  messages->requests.clear();
  SetMessageBoxHandler([messages](const CMessageBoxRequest& request) { messages->requests.push_back(request); });
  bool opened = false;
  switch (m_options.linkType) {
    case LINK_USB: {
      std::string node;
      std::string notice;
      if (!ChooseHidDevice(m_options, &node, &notice)) {
        messages->requests.push_back(CMessageBoxRequest{"no USB HID device " + LinkTarget(m_options) +
                                                            " with serial number '" + m_options.strHidSerialNumber +
                                                            "' found \u2014 'loader list' shows what is connected",
                                                        "", MessageIcon::Error, ""});
        break;
      }
      if (!notice.empty() && m_strHidNotice.empty()) {
        m_strHidNotice = notice;
        m_reporter.Note(notice);
      }
      m_engine.SetHidRoots(m_options.strHidSysfsRoot, m_options.strHidDevRoot);
      m_engine.SetHidDevice(node);
      opened = m_engine.OpenLink(LINK_USB, 0, 0, m_options.nVendorId, m_options.nProductId, 0, 0, &m_queue);
      break;
    }
    case LINK_SERIAL:
      // No port of the table: only the device named is ever opened.
      opened = m_engine.OpenLink(LINK_SERIAL, -1, CSerialLink::BaudIndexOf(m_options.nBaud), 0, 0, 0, 0, &m_queue,
                                 m_options.strSerialDevice);
      break;
    case LINK_ETHERNET: {
      uint32_t address = 0;
      if (!ResolveIpv4(m_options.strUdpHost, &address)) {
        messages->requests.push_back(CMessageBoxRequest{
            "cannot resolve host \"" + m_options.strUdpHost + "\" to an IPv4 address", "", MessageIcon::Error, ""});
        break;
      }
      opened = m_engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, m_options.nUdpPort, address, &m_queue);
      break;
    }
    default:
      break;
  }
  SetMessageBoxHandler({});
  return opened && m_engine.IsLinkOpen(m_options.linkType);
}

bool CBoardSession::DevicePresent() const {
  std::error_code ignored;
  switch (m_options.linkType) {
    case LINK_USB: {
      std::string node;
      std::string notice;
      if (!ChooseHidDevice(m_options, &node, &notice)) return false;
      const std::vector<CHidDeviceInfo> matches = MatchingHidDevices(m_options);
      return std::any_of(matches.begin(), matches.end(),
                         [&node](const CHidDeviceInfo& device) { return node.empty() || device.strNodePath == node; });
    }
    case LINK_SERIAL:
      return std::filesystem::exists(PathFromUtf8(m_options.strSerialDevice), ignored);
    default:
      return true;
  }
}

void CBoardSession::OpenFailed(const CLinkMessages& messages, const std::string& extra) {
  // What the link said comes first, as it always reads; the next step after it.
  for (const CMessageBoxRequest& request : messages.requests) {
    m_reporter.Detail(request.strText);
    m_reporter.Detail(request.strDetail);
  }
  if (m_reporter.Mode() == OutputMode::JSON) {
    // In JSON mode the link's own lines still go to stderr, for the log of
    // whatever runs the loader.
    const std::string text = messages.Text();
    if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::string hint = extra;
  if (hint.empty() && !DevicePresent()) {
    if (m_options.linkType == LINK_USB && m_options.strHidSerialNumber.empty())
      hint = "no USB HID device " + LinkTarget(m_options) +
             (m_options.strHidDevice.empty() ? "" : " at " + m_options.strHidDevice) +
             " found \u2014 is the board in its bootloader? 'loader list' shows what is connected; --wait waits for it";
    else if (m_options.linkType == LINK_SERIAL && SerialPortCanAppear(m_options.strSerialDevice))
      hint = "--wait SECONDS waits for " + m_options.strSerialDevice + " to appear";
    else if (m_options.linkType == LINK_USB)
      hint = "--wait waits for it";
  } else if (hint.empty() && m_options.linkType == LINK_USB) {
    hint = "'loader doctor' checks the access to the board";
  }
  m_reporter.Detail(hint);
  const std::string text = messages.Text();
  Fail(Outcome::LINK_ERROR, text.empty() ? "the link could not be opened" : text, hint, "");
}

void CBoardSession::SayWaiting() {
  if (m_bSaidWaiting) return;
  m_bSaidWaiting = true;
  std::string what;
  switch (m_options.linkType) {
    case LINK_SERIAL:
      what = DevicePresent() ? "the board on " + m_options.strSerialDevice : m_options.strSerialDevice;
      break;
    case LINK_ETHERNET:
      what = "the board at " + LinkTarget(m_options);
      break;
    default:
      what = LinkText(m_options);
      break;
  }
  m_reporter.Waiting(LinkKindName(m_options.linkType), LinkTarget(m_options),
                     "waiting for " + what + " \u2014 put the board into its bootloader (Ctrl-C to stop)");
}

bool CBoardSession::Open() {
  CLinkMessages messages;
  if (!m_options.bWait) {
    if (TryOpen(&messages)) return true;
    OpenFailed(messages, "");
    return false;
  }
  // Waiting for a device: watch the folder its node appears in, and look
  // again whenever something changes there.
  CFolderWatch watch;
  CInterruptWake wake([&watch] { watch.Wake(); });
  uint32_t presentSince = 0;
  bool present = false;
  for (;;) {
    // USB: the node appears in the dev root (hidrawN); serial: the path named.
    const std::string folder = m_options.linkType == LINK_USB      ? NearestFolder(m_options.strHidDevRoot + "/hidraw")
                               : m_options.linkType == LINK_SERIAL ? NearestFolder(m_options.strSerialDevice)
                                                                   : std::string();
    // The watch starts before the look, so that nothing that happens after
    // the look goes unseen.
    if (!folder.empty() && watch.Folder() != folder) watch.Watch(folder);
    if (Interrupted()) {
      Fail(Outcome::INTERRUPTED,
           "interrupted while waiting for " + LinkText(m_options) + ": nothing was sent to the board", "", "wait");
      m_reporter.Error(m_result.strMessage);
      return false;
    }
    if (TryOpen(&messages)) return true;
    SayWaiting();
    const uint32_t now = TickCountMs();
    if (DevicePresent()) {
      if (!present) presentSince = now;
      present = true;
    } else {
      present = false;
    }
    if (present && TickIsAfter(now, presentSince + ACCESS_GRACE_MS)) {
      OpenFailed(messages, "");
      return false;
    }
    const uint32_t left = WaitLeftMs();
    if (left == 0) {
      OpenFailed(messages, "gave up waiting for " + LinkText(m_options) + " after " +
                               DurationText(static_cast<uint64_t>(m_options.dWaitSeconds * 1000)));
      return false;
    }
    watch.Wait(std::min(left, present ? ACCESS_GRACE_MS / 4 : RECHECK_MS));
  }
}

namespace {
/// Hears nothing of a run but how it ended: the connect exchanges of --wait.
class CQuietObserver : public CRunObserver {
 public:
  void OnLog(const std::string& /*sentence*/, LogKind /*kind*/) override {}
  void OnStepEnded(const CStepReport& report) override { m_result = report.result; }
  StepResult m_result = StepResult::NO_RESPONSE;
};
}  // namespace

bool CBoardSession::WaitForAnswer() {
  CQuietObserver observer;
  CSequencerOptions options;
  options.dIntervalScale = m_options.dTimeoutScale;
  options.bGiveUpWhenQuiet = true;
  CSequencer sequencer(m_engine, observer, options);
  const uint32_t start = TickCountMs();
  for (;;) {
    if (!sequencer.Start(Operation::CONNECT)) break;
    sequencer.RunToEnd(m_queue, [&] {
      if (!m_bSaidWaiting && TickIsAfter(TickCountMs(), start + WAIT_NOTICE_MS)) SayWaiting();
      return !Interrupted() && WaitLeftMs() > 0;
    });
    if (sequencer.IsRunning()) {
      sequencer.Cancel();
      break;
    }
    if (observer.m_result == StepResult::DONE) return true;
    if (observer.m_result == StepResult::DISCONNECTED) {
      m_reporter.Log(LOG_DEVICE_DISCONNECTED, LogKind::FAILURE);
      Fail(Outcome::DISCONNECTED, LOG_DEVICE_DISCONNECTED, "", "connect");
      return false;
    }
    if (Interrupted() || WaitLeftMs() == 0) break;
  }
  if (Interrupted()) {
    Fail(Outcome::INTERRUPTED,
         "interrupted while waiting for " + BoardPlace(m_options) +
             " to answer: nothing was "
             "written to the board",
         "", "wait");
    m_reporter.Error(m_result.strMessage);
    return false;
  }
  // What it waited for is said even when the wait was too short to say so before.
  SayWaiting();
  const COperation& connect = OperationOf(Operation::CONNECT);
  m_reporter.Log(connect.szTimeout, LogKind::FAILURE);
  const CLinkStatistics statistics = m_engine.Statistics();
  const std::string detail = "no answer from " + BoardPlace(m_options) + " while waiting " +
                             DurationText(TickCountMs() - start) + " (" +
                             CountOf(statistics.nSends, "version request") + " sent)";
  Fail(Outcome::NO_RESPONSE, connect.szTimeout, detail, connect.szName);
  m_reporter.Detail(detail);
  return false;
}

void CBoardSession::RunPlan(const std::vector<Operation>& plan) {
  CSequencerOptions options;
  options.dIntervalScale = m_options.dTimeoutScale;
  options.bGiveUpWhenQuiet = true;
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
      break;
    case StepResult::REFUSED: {
      uint32_t start = 0;
      uint32_t length = 0;
      uint16_t crc = 0;
      m_engine.ImageRange(&start, &length, &crc);
      detail = "the board's CRC " + Hex16(m_lastReport.nBoardCrc) + " differs from the file's " +
               Hex16(m_lastReport.nImageCrc) + " over " + Hex32(start) + "\u2013" + Hex32(start + length - 1) + " (" +
               GroupedCount(length) + " bytes): the flash does not hold the file's image; 'loader program " +
               m_options.strFile + "' writes it again";
      break;
    }
    case StepResult::DISCONNECTED:
      detail = LinkText(m_options) + " went away during the " + std::string(operation.szName) + " step";
      break;
    case StepResult::NOT_SENT:
      detail = std::string("nothing to send for ") + operation.szName;
      break;
    case StepResult::DONE:
      break;
  }
  Fail(outcome, m_strFailureSentence.empty() ? detail : m_strFailureSentence, detail, operation.szName);
}

CCommandResult CBoardSession::Run(const std::vector<Operation>& plan) {
  m_plan = plan;
  m_result = CCommandResult{};
  m_nWaitStartTick = TickCountMs();
  if (m_options.strTraceFile.empty()) {
    if (m_options.nVerbosity >= 2) m_pTrace = std::make_unique<CFrameTrace>(stderr);
  } else {
    m_pTrace = std::make_unique<CFrameTrace>(m_options.strTraceFile);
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
  if (m_bOpen && m_engine.IsLinkOpen(m_options.linkType)) m_engine.CloseLink();
  m_bOpen = false;
}

std::string CBoardSession::NoResponseDetail(const CStepReport& report) const {
  const COperation& operation = OperationOf(report.op);
  const CLinkStatistics s = m_engine.Statistics();
  std::string what;
  switch (operation.nCommand) {
    case CMD_VERSION:
      what = "the version request";
      break;
    case CMD_PROGRAM: {
      int32_t position = 0;
      int32_t range = 0;
      m_engine.GetProgress(&position, &range);
      what = "program request " + GroupedCount(s.nRequests - m_endedStepStartStatistics.nRequests) +
             " (records up to " + GroupedCount(static_cast<uint64_t>(std::max(position, 0))) + " of " +
             GroupedCount(static_cast<uint64_t>(std::max(range, 0))) + ")";
      break;
    }
    default:
      what = "the " + std::string(operation.szName) + " request";
      break;
  }
  const uint32_t interval = ScaledInterval(operation, m_options.dTimeoutScale);
  std::string text = "no answer from " + BoardPlace(m_options) + " to " + what + " after " +
                     CountOf(operation.nSends, "send") + " over " +
                     DurationText(static_cast<uint64_t>(interval) * (operation.nSends - 1u)) + " (" +
                     DurationText(interval) + " apart)";
  if (s.nReplies == 0 && s.nIgnoredReplies == 0 && s.nCrcErrors == 0) {
    text += "; nothing was heard from it";
    if (operation.nCommand == CMD_VERSION) {
      text += m_options.linkType == LINK_SERIAL
                  ? " \u2014 is the board powered, in its bootloader and set to " + std::to_string(m_options.nBaud) +
                        " baud?"
                  : " \u2014 is the board powered, in its bootloader and at that address?";
    }
    return text;
  }
  if (s.nLastReplyCode != 0) {
    const uint32_t ago = TickCountMs() - s.nLastReplyTick;
    if (s.nLastReplyCode > CMD_RUN_APP)
      text += "; the board answers with code " + std::to_string(s.nLastReplyCode) + ", which is no request's";
    else
      text +=
          "; the last frame from it, a " + CommandName(s.nLastReplyCode) + " reply, came " + DurationText(ago) + " ago";
  }
  if (s.nCrcErrors > 0) text += "; " + CountOf(s.nCrcErrors, "frame") + " arrived damaged (bad CRC)";
  if (s.nIgnoredReplies > 0)
    text +=
        "; " + CountOf(s.nIgnoredReplies, "frame") + " answered nothing outstanding (late, duplicated or too short)";
  return text;
}

std::string CBoardSession::InterruptedText(Operation step) const {
  const bool fullRun = std::find(m_plan.begin(), m_plan.end(), Operation::FULL_RUN_VERIFY) != m_plan.end();
  switch (OperationOf(step).nCommand) {
    case CMD_VERSION:
      return "interrupted while connecting: nothing was written to the board";
    case CMD_ERASE:
      return fullRun ? "interrupted during erase: the flash may be partly erased; run 'loader program' again"
                     : "interrupted during erase: the flash may be partly erased; run 'loader erase' again";
    case CMD_PROGRAM: {
      int32_t position = 0;
      int32_t range = 0;
      m_engine.GetProgress(&position, &range);
      return "interrupted during programming after " + GroupedCount(static_cast<uint64_t>(std::max(position, 0))) +
             " of " + GroupedCount(static_cast<uint64_t>(std::max(range, 0))) +
             " records: the flash holds a partial image; run 'loader program' again";
    }
    case CMD_VERIFY:
      return fullRun ? "interrupted during verify: the image is written but not verified; run 'loader verify' to "
                       "check it"
                     : "interrupted during verify: nothing was changed on the board";
    case CMD_RUN_APP:
      return fullRun ? "interrupted before start: the image is complete and verified; run 'loader start' to run it"
                     : "interrupted before the start request went out; run 'loader start' again";
    default:
      return "interrupted";
  }
}

void CBoardSession::ReportSummary() {
  const bool fullRun = std::find(m_plan.begin(), m_plan.end(), Operation::FULL_RUN_VERIFY) != m_plan.end();
  if (!fullRun || m_nFullRunEndTick == 0) return;
  CRunSummary summary;
  uint32_t length = 0;
  m_engine.ImageRange(&summary.nStart, &length, &summary.nCrc);
  summary.nEnd = summary.nStart + (length > 0 ? length - 1 : 0);
  summary.nBytes = m_nImageBytes;
  summary.nRecords = static_cast<uint32_t>(std::max(m_engine.ImageRecords(), 0));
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
  if (op == Operation::FULL_RUN_ERASE) m_nFullRunStartTick = m_nStepStartTick;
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
  if (operation.nCommand == CMD_VERIFY && report.result == StepResult::DONE && report.nBoardCrc == report.nImageCrc)
    m_result.bVerified = true;
  // Nothing of the next step is armed before this returns.
  m_endedStepStartStatistics = m_stepStartStatistics;
  m_stepStartStatistics = now;
}

void CBoardSession::OnProgress(const CProgressFigures& figures, bool bFinal) {
  m_reporter.Progress("program", figures, m_nImageBytes, bFinal);
}
