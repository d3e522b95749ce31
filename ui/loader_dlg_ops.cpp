// The main dialog's operations: the Connect/Disconnect toggle, the command
// buttons, and the notifications of the worker thread.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/gauge.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "ops/statistics_text.h"
#include "platform/format.h"
#include "ui/loader_dlg.h"
#include "ui/progress_scale.h"
#include "ui/resources.h"

namespace {

constexpr const char* LINK_NOT_OPENED_HINT =
    "the link did not open: 'loader list' shows the boards and ports present, 'loader doctor' checks the access "
    "to them";

/// `hostOrder` (first octet most significant) in network order: the first
/// octet in the lowest-addressed byte, whatever the machine's byte order.
uint32_t NetworkOrder(uint32_t hostOrder) {
  const uint8_t octets[4] = {static_cast<uint8_t>(hostOrder >> 24), static_cast<uint8_t>(hostOrder >> 16),
                             static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder)};
  uint32_t networkOrder = 0;
  std::memcpy(&networkOrder, octets, sizeof networkOrder);
  return networkOrder;
}

/// Reads a hexadecimal number the way "%X" scanning does: leading white
/// space, an optional 0x prefix, then hex digits up to the first other
/// character. Text with no digit gives 0, so that the USB link looks for a
/// device that cannot exist and says so, instead of using an undefined value.
uint32_t ParseHexNumber(const wxString& text) {
  const std::string s = text.ToStdString();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  for (; i < s.size() && isxdigit(static_cast<unsigned char>(s[i])); ++i) {
    const char c = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    if (value > UINT32_MAX) value = UINT32_MAX;  // too long a number saturates
  }
  return static_cast<uint32_t>(value);
}

wxString HexText(uint32_t value) {
  return wxString::FromUTF8(FormatMessageText("0x%1!X!", {static_cast<int64_t>(value)}));
}

}  // namespace

void CLoaderDlg::OnConnect(wxCommandEvent&) {
  UpdateData(true);

  if (m_bConnected) {
    m_bConnected = false;
    // A full run cut short must not resume by itself after a reconnect.
    m_bFullRun = false;
    m_sequencer.Cancel();
    StopWorker();
    if (m_engine.IsLinkOpen(m_linkType)) m_engine.CloseLink();
    AppendLog(LOG_DEVICE_DISCONNECTED);
    EnableOperations(false);
    m_btnConnect->SetLabel("Connect");
    m_btnConnect->Enable();
    return;
  }

  int portIndex = m_cmbComPort->GetSelection();
  const int baudIndex = m_cmbBaudRate->GetSelection();
  // A device path typed into the COM box is opened as given.
  std::string serialDevice;
  if (portIndex == wxNOT_FOUND) {
    const wxString typed = m_cmbComPort->GetValue().Strip(wxString::both);
    const int item = typed.empty() ? wxNOT_FOUND : m_cmbComPort->FindString(typed, true);
    if (item != wxNOT_FOUND)
      portIndex = item;
    else
      serialDevice = typed.utf8_string();
  }

  const uint32_t vendorId = ParseHexNumber(m_strVid);
  const uint32_t productId = ParseHexNumber(m_strPid);
  m_strVid = HexText(vendorId);
  m_strPid = HexText(productId);
  const uint32_t ipAddress = NetworkOrder(m_dwIpAddress);
  const uint16_t udpPort = static_cast<uint16_t>(m_nUdpPort);
  UpdateData(false);

  // No link is closed or opened while a worker runs.
  StopWorker();
  if (m_engine.IsLinkOpen(m_linkType)) m_engine.CloseLink();
  m_engine.OpenLink(m_linkType, portIndex, baudIndex, vendorId, productId, udpPort, ipAddress, this, serialDevice);
  if (!m_engine.IsLinkOpen(m_linkType)) {
    // The link has told the user in its box, and the log stays as it is;
    // where to look next goes to a terminal the dialog was started from.
    std::fprintf(stderr, "loader-gui: %s\n", LINK_NOT_OPENED_HINT);
    return;
  }

  m_engine.StartWorker(this);
  m_sequencer.Start(Operation::CONNECT);
  m_progressTimer.Start(PROGRESS_TIMER_MS);
  AppendLog(LOG_INVOKE_BOOTLOADER);
  SaveButtonStates(BUTTONS_SAVE);
  EnableOperations(false);
}

void CLoaderDlg::StopWorker() {
  m_engine.StopWorker();
  // The worker has ended: whatever it posted is now out of date.
  m_nSession.fetch_add(1, std::memory_order_acq_rel);
}

bool CLoaderDlg::IsStale(const wxThreadEvent& event) const {
  return event.GetInt() != m_nSession.load(std::memory_order_acquire);
}

void CLoaderDlg::StartCommand(Operation op) {
  SaveButtonStates(BUTTONS_SAVE);
  EnableOperations(false);
  m_sequencer.Start(op);
}

void CLoaderDlg::OnErase(wxCommandEvent&) { StartCommand(Operation::ERASE); }
void CLoaderDlg::OnProgramOnly(wxCommandEvent&) { StartCommand(Operation::PROGRAM_ONLY); }
void CLoaderDlg::OnVerify(wxCommandEvent&) { StartCommand(Operation::VERIFY); }
void CLoaderDlg::OnBootloaderVer(wxCommandEvent&) { StartCommand(Operation::BOOTLOADER_VERSION); }

void CLoaderDlg::OnProgram(wxCommandEvent&) {
  SaveButtonStates(BUTTONS_SAVE);
  EnableOperations(false);
  // Set before the request is armed, so that its reply finds the run.
  m_bFullRun = true;
  m_sequencer.Start(std::vector<Operation>(std::begin(FULL_RUN), std::end(FULL_RUN)));
}

void CLoaderDlg::OnStart(wxCommandEvent&) {
  // Nothing answers this request, but until its one send is out another
  // request would replace it: the commands stay off until the sequencer
  // sees it gone (on a progress tick).
  SaveButtonStates(BUTTONS_SAVE);
  EnableOperations(false);
  if (m_sequencer.Start(Operation::RUN_APPLICATION)) return;
  SaveButtonStates(BUTTONS_RESTORE);
  AppendLog(OperationOf(Operation::RUN_APPLICATION).szSuccess);
}

std::optional<Operation> CLoaderDlg::OperationAnswered(uint32_t command) const {
  switch (command) {
    case CMD_VERSION:
      return m_bConnected ? Operation::BOOTLOADER_VERSION : Operation::CONNECT;
    case CMD_ERASE:
      return Operation::ERASE;
    case CMD_PROGRAM:
      return Operation::PROGRAM_ONLY;
    case CMD_VERIFY:
      return Operation::VERIFY;
    default:
      return std::nullopt;
  }
}

void CLoaderDlg::OnLoaderResponse(wxThreadEvent& event) {
  if (IsStale(event)) return;
  const CNotification notification = event.GetPayload<CNotification>();
  m_sequencer.Handle(notification, OperationAnswered(notification.wParam));
}

void CLoaderDlg::OnLoaderTimeout(wxThreadEvent& event) {
  if (IsStale(event)) return;
  const CNotification notification = event.GetPayload<CNotification>();
  m_sequencer.Handle(notification, OperationAnswered(notification.wParam));
}

void CLoaderDlg::OnLog(const std::string& sentence, LogKind kind) {
  // The first reply after a connect starts the log afresh.
  if (kind == LogKind::CONNECTED) ClearLog();
  AppendLog(wxString::FromUTF8(sentence));
}

void CLoaderDlg::ShowConnected() {
  m_btnLoadHex->Enable();
  m_btnErase->Enable();
  m_bConnected = true;
  m_btnConnect->SetLabel("Disconnect");
  m_cmbBaudRate->Disable();
  m_cmbComPort->Disable();
  m_edtVid->Disable();
  m_edtPid->Disable();
  m_btnBootloaderVer->Enable();
  LoadStartupHexFile();  // a file named on the command line, now that loading is on
}

void CLoaderDlg::OnStepEnded(const CStepReport& report) {
  const uint8_t command = OperationOf(report.op).nCommand;
  if (report.result == StepResult::DONE && command == CMD_VERSION) {
    // No restore of the saved button states here.
    ShowConnected();
  } else if (report.bLast) {
    // During a full run the buttons stay off until its last step is over:
    // one request at a time, and the file stays as the run reads it.
    m_bFullRun = false;
    SaveButtonStates(BUTTONS_RESTORE);
    const bool answered = report.result == StepResult::DONE || report.result == StepResult::REFUSED;
    if (answered && (command == CMD_PROGRAM || command == CMD_VERIFY)) {
      m_btnVerify->Enable();
      m_btnStart->Enable();
    }
  }
  if (!m_bConnected) EnableOperations(false);
}

void CLoaderDlg::OnShowLinkStatistics(wxCommandEvent&) {
  AppendLog(wxString::FromUTF8(LinkStatisticsText(m_engine.Statistics())));
}

void CLoaderDlg::OnTimer(wxTimerEvent& event) {
  if (event.GetId() == PROGRESS_TIMER_ID) {
    // Ends a Start once its one send is out.
    m_sequencer.Poll();
    int32_t position = 0;
    int32_t range = 0;
    m_engine.GetProgress(&position, &range);
    const CBarFigures bar = ScaleToBar(position, range);
    m_progress->SetRange(bar.nRange);
    m_progress->SetValue(bar.nPosition);
  }
  event.Skip();
}

void CLoaderDlg::OnDeviceChange(wxThreadEvent& event) {
  const CNotification notification = event.GetPayload<CNotification>();
  // A removal queued before a Disconnect still names our last device; with
  // the link already closed there is nothing left to disconnect.
  if (!m_engine.IsLinkOpen(m_linkType)) return;
  if (m_engine.IsOwnDevice(m_linkType, notification.strDevicePath.c_str())) {
    wxCommandEvent press(wxEVT_BUTTON, IDC_CONNECT);
    OnConnect(press);
  }
}
