// CBoardSession: opening the link, and waiting for the board with --wait.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "cli/board/link_text.h"
#include "cli/board/session.h"
#include "cli/interrupts.h"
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

/// Which USB HID device the link may open: the node asked for, else the one
/// the settings mean (by serial number, or the first with the IDs; several
/// that fit are said in `notice`). False when nothing fits a serial number.
bool ChooseHidDevice(const COptions& options, std::string* node, std::string* notice) {
  node->clear();
  const CBoardTarget& board = options.board;
  if (!board.strDevice.empty()) {
    *node = board.strDevice;
    return true;
  }
  size_t fitting = 0;
  const std::vector<CHidDeviceInfo> devices = EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot);
  const CHidDeviceInfo* meant = MeantHidDevice(board, devices, &fitting);
  if (meant == nullptr) return board.strSerialNumber.empty();
  if (!board.strSerialNumber.empty() || fitting > 1) *node = meant->strNodePath;
  if (fitting > 1) {
    // Never whichever opens first: the board programmed is the one named.
    const std::string serial = meant->strSerialNumber;
    *notice = std::to_string(fitting) + " USB HID devices match " + LinkTarget(options) + "; using " + *node +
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

bool CBoardSession::TryOpen(CLinkMessages* messages) {
  messages->requests.clear();
  SetMessageBoxHandler([messages](const CMessageBoxRequest& request) { messages->requests.push_back(request); });
  bool opened = false;
  switch (m_options.board.type) {
    case LINK_USB: {
      std::string node;
      std::string notice;
      if (!ChooseHidDevice(m_options, &node, &notice)) {
        messages->requests.push_back(CMessageBoxRequest{"no USB HID device " + LinkTarget(m_options) +
                                                            " with serial number '" + m_options.board.strSerialNumber +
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
      opened = m_engine.OpenLink(LINK_USB, 0, 0, m_options.board.nVendorId, m_options.board.nProductId, 0, 0, &m_queue);
      break;
    }
    case LINK_SERIAL:
      // No port of the table: only the device named is ever opened.
      opened = m_engine.OpenLink(LINK_SERIAL, -1, CSerialLink::BaudIndexOf(m_options.board.nBaud), 0, 0, 0, 0, &m_queue,
                                 m_options.board.strDevice);
      break;
    case LINK_ETHERNET: {
      uint32_t address = 0;
      if (!ResolveIpv4(m_options.board.strDevice, &address)) {
        messages->requests.push_back(CMessageBoxRequest{
            "cannot resolve host \"" + m_options.board.strDevice + "\" to an IPv4 address", "", MessageIcon::Error,
            "check the name (and the network's name service), or give the board's IPv4 "
            "address, e.g. --udp 192.0.2.7"});
        break;
      }
      opened = m_engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, m_options.board.nUdpPort, address, &m_queue);
      break;
    }
    default:
      break;
  }
  SetMessageBoxHandler({});
  return opened && m_engine.IsLinkOpen(m_options.board.type);
}

bool CBoardSession::DevicePresent() const {
  std::error_code ignored;
  switch (m_options.board.type) {
    case LINK_USB:
      return MeantHidDevice(m_options.board, EnumerateHidDevices(m_options.strHidSysfsRoot, m_options.strHidDevRoot)) !=
             nullptr;
    case LINK_SERIAL:
      return std::filesystem::exists(PathFromUtf8(m_options.board.strDevice), ignored);
    default:
      return true;
  }
}

void CBoardSession::OpenFailed(const CLinkMessages& messages, const std::string& extra) {
  // What the link said comes first, in its own words, as the loader's
  // error; what to do follows it. In JSON mode the result carries it all.
  for (const CMessageBoxRequest& request : messages.requests) {
    m_reporter.Error(request.strText);
    m_reporter.Detail(request.strDetail);
  }
  std::string hint = extra;
  if (hint.empty() && !DevicePresent()) {
    if (m_options.board.type == LINK_USB && m_options.board.strSerialNumber.empty())
      hint = "no USB HID device " + LinkTarget(m_options) +
             (m_options.board.strDevice.empty() ? "" : " at " + m_options.board.strDevice) +
             " found \u2014 is the board in its bootloader? 'loader list' shows what is connected; --wait waits for it";
    else if (m_options.board.type == LINK_SERIAL)
      hint = "--wait SECONDS waits for " + m_options.board.strDevice + " to appear";
    else if (m_options.board.type == LINK_USB)
      hint = "--wait waits for it";
  } else if (hint.empty() && m_options.board.type == LINK_USB) {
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
  switch (m_options.board.type) {
    case LINK_SERIAL:
      what = DevicePresent() ? "the board on " + m_options.board.strDevice : m_options.board.strDevice;
      break;
    case LINK_ETHERNET:
      what = "the board at " + LinkTarget(m_options);
      break;
    default:
      what = LinkText(m_options);
      break;
  }
  m_reporter.Waiting(LinkKindName(m_options.board.type), LinkTarget(m_options),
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
    const std::string folder = m_options.board.type == LINK_USB ? NearestFolder(m_options.strHidDevRoot + "/hidraw")
                               : m_options.board.type == LINK_SERIAL ? NearestFolder(m_options.board.strDevice)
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
