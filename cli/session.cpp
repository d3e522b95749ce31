#include "cli/session.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/message_box.h"
#include "platform/resolve.h"
#include "platform/tick.h"

namespace {
/// Longest wait for one notification before the stall check (and, while
/// programming, the progress display) is looked at again.
constexpr uint32_t NOTIFY_POLL_MS = 100;
constexpr uint32_t PROGRESS_POLL_MS = 20;

}  // namespace

CBoardSession::CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter)
    : m_engine(engine), m_options(options), m_reporter(reporter) {}

CBoardSession::~CBoardSession() { End(); }

uint16_t CBoardSession::Scaled(uint16_t ms) const {
  const double scaled = std::round(static_cast<double>(ms) * m_options.dTimeoutScale);
  return static_cast<uint16_t>(std::clamp(scaled, 1.0, 65535.0));
}

Outcome CBoardSession::Fail(Outcome outcome, const std::string& sentence) {
  m_reporter.Log(sentence, LogKind::FAILURE);
  m_strFailure = sentence;
  return outcome;
}

bool CBoardSession::OpenLink() {
  // A link that fails to open says why itself (a line on stderr). In JSON mode
  // the text is also kept for the result object.
  // Every message counts (a permission problem comes before "not found").
  if (m_reporter.Mode() == OutputMode::JSON) {
    SetMessageBoxHandler([this](const CMessageBoxRequest& request) {
      std::fprintf(stderr, "%s\n", request.strText.c_str());
      if (!m_strFailure.empty()) m_strFailure += '\n';
      m_strFailure += request.strText;
    });
  }
  bool opened = false;
  switch (m_options.linkType) {
    case LINK_USB:
      m_engine.HidLink().SetRoots(m_options.strHidSysfsRoot, m_options.strHidDevRoot);
      opened = m_engine.OpenLink(LINK_USB, 0, 0, m_options.nVendorId, m_options.nProductId, 0, 0, &m_queue);
      break;
    case LINK_SERIAL:
      // No port of the table: only the device named is ever opened.
      opened = m_engine.OpenLink(LINK_SERIAL, -1, CSerialLink::BaudIndexOf(m_options.nBaud), 0, 0, 0, 0, &m_queue,
                                 m_options.strSerialDevice);
      break;
    case LINK_ETHERNET: {
      uint32_t address = 0;
      if (!ResolveIpv4(m_options.strUdpHost, &address)) {
        m_strFailure = "cannot resolve host \"" + m_options.strUdpHost + "\" to an IPv4 address";
        m_reporter.Error(m_strFailure);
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

Outcome CBoardSession::Connect() {
  if (!OpenLink()) {
    if (m_strFailure.empty()) m_strFailure = "the link could not be opened";
    return Outcome::LINK_ERROR;
  }
  m_bOpen = true;
  m_engine.StartWorker(&m_queue);
  CNotification reply;
  const Outcome outcome = Exchange(CONNECT_REQUEST, &reply);
  if (outcome != Outcome::SUCCESS) return outcome;
  return LogReply(CMD_VERSION, reply);
}

Outcome CBoardSession::Run(const CRequestBudget& budget) {
  CNotification reply;
  const Outcome outcome = Exchange(budget, &reply);
  if (outcome != Outcome::SUCCESS) return outcome;
  return LogReply(budget.nCommand, reply);
}

Outcome CBoardSession::LogReply(uint8_t command, const CNotification& reply) {
  const uint8_t low = reply.payload[0];
  const uint8_t high = reply.payload[1];
  switch (command) {
    case CMD_VERSION: {
      const int major = static_cast<int8_t>(low);
      const int minor = static_cast<int8_t>(high);
      m_reporter.Log(FormatMessageText(LOG_DEVICE_CONNECTED));
      m_reporter.Log(FormatMessageText(LOG_FIRMWARE_VERSION, {int64_t{major}, int64_t{minor}}));
      m_reporter.Version(major, minor);
      return Outcome::SUCCESS;
    }
    case CMD_ERASE:
      m_reporter.Log(LOG_FLASH_ERASED);
      return Outcome::SUCCESS;
    case CMD_PROGRAM:
      m_reporter.Log(LOG_PROGRAMMING_COMPLETED);
      return Outcome::SUCCESS;
    case CMD_VERIFY: {
      const uint16_t boardCrc = static_cast<uint16_t>(low + 256 * high);
      if (boardCrc == m_engine.ImageCrc()) {
        m_reporter.Log(LOG_VERIFY_OK);
        return Outcome::SUCCESS;
      }
      return Fail(Outcome::VERIFICATION_FAILED, LOG_VERIFY_FAILED);
    }
    default:
      return Outcome::SUCCESS;
  }
}

void CBoardSession::ReportProgress(bool bFinal) {
  CProgressFigures figures;
  m_engine.GetProgress(&figures.nLines, &figures.nTotal);
  figures.nBytes = m_engine.BytesSent() - m_nPhaseStartBytes;
  figures.nElapsedMs = TickCountMs() - m_nPhaseStartTick;
  figures.nRate = figures.nElapsedMs > 0 ? figures.nBytes * 1000 / figures.nElapsedMs : 0;
  m_reporter.Progress(figures, bFinal);
}

Outcome CBoardSession::Exchange(const CRequestBudget& budget, CNotification* reply) {
  const uint8_t command = budget.nCommand;
  const uint16_t interval = Scaled(budget.nTimeoutMs);
  const bool programming = command == CMD_PROGRAM;
  m_nPhaseStartBytes = m_engine.BytesSent();
  m_nPhaseStartTick = TickCountMs();
  // With a file loaded every request can be built; false would mean nothing
  // was armed and nothing will ever answer.
  if (!m_engine.SendCommand(command, budget.nRetries, interval)) return Fail(Outcome::NO_RESPONSE, LOG_NO_RESPONSE);

  uint32_t framesSeen = m_engine.FramesSent();
  uint32_t lastActivity = TickCountMs();
  for (;;) {
    CNotification notification;
    if (m_queue.Wait(&notification, programming ? PROGRESS_POLL_MS : NOTIFY_POLL_MS)) {
      lastActivity = TickCountMs();
      if (notification.nMessage == WM_DEVICE_REMOVED) {
        if (!m_engine.IsOwnDevice(LINK_USB, notification.strDevicePath.c_str())) continue;
        return Fail(Outcome::DISCONNECTED, LOG_DEVICE_DISCONNECTED);
      }
      if (notification.wParam != command) continue;
      if (notification.nMessage == WM_LOADER_TIMEOUT) return Fail(Outcome::NO_RESPONSE, LOG_NO_RESPONSE);
      if (notification.nMessage == WM_LOADER_RESPONSE) {
        if (programming) ReportProgress(true);
        *reply = notification;
        return Outcome::SUCCESS;
      }
      continue;
    }
    if (programming) ReportProgress(false);

    // While a request is outstanding the worker sends at least once per
    // interval and ends with a notification. A reply with a code the board
    // does not define ends the request without one; the dialog would then
    // wait for the user, a program that runs unattended gives up once the
    // worker has been quiet for an interval.
    const uint32_t now = TickCountMs();
    const uint32_t frames = m_engine.FramesSent();
    if (frames != framesSeen || m_engine.RetriesLeft() != 0) {
      framesSeen = frames;
      lastActivity = now;
    } else if (TickIsAfter(now, lastActivity + interval + STALL_MARGIN_MS)) {
      return Fail(Outcome::NO_RESPONSE, LOG_NO_RESPONSE);
    }
  }
}

void CBoardSession::RunApplication() {
  const uint32_t framesBefore = m_engine.FramesSent();
  m_engine.SendCommand(CMD_RUN_APP, RUN_APP_RETRIES, Scaled(RUN_APP_TIMEOUT_MS));
  // Nothing answers this request; the worker only has to get the frame out
  // before it is stopped.
  const uint32_t deadline = TickCountMs() + RUN_APP_SEND_WAIT_MS;
  while (m_engine.FramesSent() == framesBefore && !TickIsAfter(TickCountMs(), deadline)) SleepMs(1);
  m_reporter.Log(LOG_RUN_ISSUED);
}

void CBoardSession::End() {
  m_engine.StopWorker();
  if (m_bOpen && m_engine.IsLinkOpen(m_options.linkType)) m_engine.CloseLink();
  m_bOpen = false;
}
