#include "cli/session.h"

#include <cstdio>

#include "platform/message_box.h"
#include "platform/resolve.h"

namespace {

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

CBoardSession::CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter)
    : m_engine(engine), m_options(options), m_reporter(reporter) {}

CBoardSession::~CBoardSession() { End(); }

bool CBoardSession::OpenLink() {
  // A link that fails to open says why itself (a line on stderr). In JSON mode
  // the text is also kept for the result object; every message counts (a
  // permission problem comes before "not found").
  if (m_reporter.Mode() == OutputMode::JSON) {
    SetMessageBoxHandler([this](const CMessageBoxRequest& request) {
      std::string text = request.strText;
      if (!request.strDetail.empty()) text += '\n' + request.strDetail;
      std::fprintf(stderr, "%s\n", text.c_str());
      if (!m_strFailure.empty()) m_strFailure += '\n';
      m_strFailure += text;
    });
  }
  bool opened = false;
  switch (m_options.linkType) {
    case LINK_USB:
      m_engine.SetHidRoots(m_options.strHidSysfsRoot, m_options.strHidDevRoot);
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

Outcome CBoardSession::Run(const std::vector<Operation>& plan) {
  if (!OpenLink()) {
    if (m_strFailure.empty()) m_strFailure = "the link could not be opened";
    return Outcome::LINK_ERROR;
  }
  m_bOpen = true;
  m_engine.StartWorker(&m_queue);
  CSequencerOptions options;
  options.dIntervalScale = m_options.dTimeoutScale;
  options.bGiveUpWhenQuiet = true;
  CSequencer sequencer(m_engine, *this, options);
  // With a file loaded every request can be built: a plan that cannot even
  // start would wait for an answer that never comes.
  if (!sequencer.Start(plan)) {
    m_strFailure = "nothing could be sent to the board";
    return Outcome::NO_RESPONSE;
  }
  return OutcomeOf(sequencer.RunToEnd(m_queue));
}

void CBoardSession::OnLog(const std::string& sentence, LogKind kind) {
  // The dialog writes the run-application sentence after a bare line feed,
  // which only spaces its log pane.
  const std::string text = !sentence.empty() && sentence[0] == '\n' ? sentence.substr(1) : sentence;
  m_reporter.Log(text, kind == LogKind::FAILURE ? LogKind::FAILURE : LogKind::STEP);
  if (kind == LogKind::FAILURE) m_strFailure = text;
}

void CBoardSession::OnStepEnded(const CStepReport& report) {
  const COperation& operation = OperationOf(report.op);
  if (operation.nCommand == CMD_VERSION && report.result == StepResult::DONE)
    m_reporter.Version(report.nMajor, report.nMinor);
  if (operation.nCommand == CMD_VERIFY && report.result == StepResult::DONE) m_bVerified = true;
  if (report.result == StepResult::NOT_SENT) m_strFailure = std::string("nothing to send for ") + operation.szName;
}

void CBoardSession::OnProgress(const CProgressFigures& figures, bool bFinal) { m_reporter.Progress(figures, bFinal); }

void CBoardSession::End() {
  m_engine.StopWorker();
  if (m_bOpen && m_engine.IsLinkOpen(m_options.linkType)) m_engine.CloseLink();
  m_bOpen = false;
}
