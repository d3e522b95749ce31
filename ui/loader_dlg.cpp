// The main dialog: construction, the message map, the data exchange, the
// link selection, the button states, the log, and the window-level
// behaviour (about box, exit question).
#include "ui/loader_dlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <cerrno>
#include <cstdlib>

#include "platform/format.h"
#include "platform/message_box.h"
#include "protocol/link_defaults.h"
#include "ui/about_box.h"
#include "ui/about_item.h"
#include "ui/ip_address_ctrl.h"
#include "ui/native_look.h"
#include "ui/resources.h"

wxDEFINE_EVENT(wxEVT_LOADER_RESPONSE, wxThreadEvent);
wxDEFINE_EVENT(wxEVT_LOADER_TIMEOUT, wxThreadEvent);
wxDEFINE_EVENT(wxEVT_DEVICE_REMOVED, wxThreadEvent);

uint32_t g_savedButtonMask = 0;

namespace {

/// Default settings shown when the dialog opens (the link defaults are the
/// command line's too: protocol/link_defaults.h).
constexpr uint32_t DEFAULT_IP_ADDRESS = 0xC0A8010B;  // 192.168.1.11, first octet most significant

/// How the dialog writes a USB ID: "0x" and at least three hexadecimal
/// digits ("0x4D8", "0x03C").
wxString UsbIdText(uint32_t id) { return wxString::Format("0x%03X", id); }

/// Parses an unsigned 32-bit decimal number with optional white space around it.
bool ParseUnsigned(const wxString& text, uint32_t* value) {
  const std::string s = text.ToStdString();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
  uint64_t n = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    if (n > UINT32_MAX) return false;
  }
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i != s.size()) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CLoaderDlg, wxDialog)
  EVT_INIT_DIALOG(CLoaderDlg::OnInitDialog)
  EVT_MENU(IDM_ABOUT, CLoaderDlg::OnSysCommand)
  EVT_MENU(IDM_LINK_STATISTICS, CLoaderDlg::OnShowLinkStatistics)
  EVT_CONTEXT_MENU(CLoaderDlg::OnContextMenu)
  EVT_BUTTON(wxID_CANCEL, CLoaderDlg::OnExitRequest)
  EVT_CHAR_HOOK(CLoaderDlg::OnCharHook)
  EVT_CLOSE(CLoaderDlg::OnClose)
  EVT_BUTTON(IDC_CONNECT, CLoaderDlg::OnConnect)
  EVT_TIMER(PROGRESS_TIMER_ID, CLoaderDlg::OnTimer)
  EVT_BUTTON(IDC_ERASE, CLoaderDlg::OnErase)
  EVT_BUTTON(IDC_LOAD_HEX, CLoaderDlg::OnLoadHexFile)
  EVT_LOADER_RESPONSE(CLoaderDlg::OnLoaderResponse)
  EVT_LOADER_TIMEOUT(CLoaderDlg::OnLoaderTimeout)
  EVT_BUTTON(IDC_PROGRAM_ONLY, CLoaderDlg::OnProgramOnly)
  EVT_BUTTON(IDC_VERIFY, CLoaderDlg::OnVerify)
  EVT_BUTTON(IDC_PROGRAM, CLoaderDlg::OnProgram)
  EVT_BUTTON(IDC_START, CLoaderDlg::OnStart)
  EVT_BUTTON(IDC_BOOTLOADER_VER, CLoaderDlg::OnBootloaderVer)
  EVT_CHECKBOX(IDC_SERIAL_ENABLE, CLoaderDlg::OnSerialEnable)
  EVT_CHECKBOX(IDC_USB_ENABLE, CLoaderDlg::OnUsbEnable)
  EVT_CHECKBOX(IDC_ETHERNET_ENABLE, CLoaderDlg::OnEthernetEnable)
  EVT_DEVICE_REMOVED(CLoaderDlg::OnDeviceChange)
wxEND_EVENT_TABLE()
    // clang-format on

    CLoaderDlg::CLoaderDlg(wxWindow* parent)
    : m_hIcon(LoadAppIcons()), m_progressTimer(this, PROGRESS_TIMER_ID) {
  // No minimise or maximise box, fixed size, like the template.
  Create(parent, IDD_LOADER_DIALOG, wxString::FromUTF8(DIALOG_CAPTION), wxDefaultPosition, wxDefaultSize,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
  CreateFromTemplate(this, g_loaderDialogTemplate);
  SetIcons(m_hIcon);
  m_bAboutInSystemMenu = AddAboutToSystemMenu(this, IDM_ABOUT, wxString::FromUTF8(ABOUT_ITEM_TEXT));

  // Nothing but "Confirm Exit?" answered Yes ends the dialog: no button
  // stands for OK, and Esc is turned into the exit question by OnCharHook,
  // or, when no enabled control has the focus to see it, by the fallback.
  SetAffirmativeId(wxID_NONE);
  SetEscapeId(wxID_NONE);
  RouteUnhandledEscape(this, [this] { RequestExit(); });

  // Bind the members to their controls.
  m_cmbComPort = wxStaticCast(FindWindow(IDC_COM_PORT), wxComboBox);
  m_cmbBaudRate = wxStaticCast(FindWindow(IDC_BAUD_RATE), wxComboBox);
  m_btnProgramOnly = wxStaticCast(FindWindow(IDC_PROGRAM_ONLY), wxButton);
  m_btnLoadHex = wxStaticCast(FindWindow(IDC_LOAD_HEX), wxButton);
  m_btnErase = wxStaticCast(FindWindow(IDC_ERASE), wxButton);
  m_btnVerify = wxStaticCast(FindWindow(IDC_VERIFY), wxButton);
  m_btnStart = wxStaticCast(FindWindow(IDC_START), wxButton);
  m_edtLog = wxStaticCast(FindWindow(IDC_LOG), wxTextCtrl);
  m_progress = wxStaticCast(FindWindow(IDC_PROGRESS), wxGauge);
  m_btnConnect = wxStaticCast(FindWindow(IDC_CONNECT), wxButton);
  m_btnProgram = wxStaticCast(FindWindow(IDC_PROGRAM), wxButton);
  m_btnBootloaderVer = wxStaticCast(FindWindow(IDC_BOOTLOADER_VER), wxButton);
  m_chkSerialEnable = wxStaticCast(FindWindow(IDC_SERIAL_ENABLE), wxCheckBox);
  m_chkUsbEnable = wxStaticCast(FindWindow(IDC_USB_ENABLE), wxCheckBox);
  m_edtVid = wxStaticCast(FindWindow(IDC_VID), wxTextCtrl);
  m_edtPid = wxStaticCast(FindWindow(IDC_PID), wxTextCtrl);
  m_chkEthernetEnable = wxStaticCast(FindWindow(IDC_ETHERNET_ENABLE), wxCheckBox);
  m_ipAddress = wxStaticCast(FindWindow(IDC_IP_ADDRESS), CIpAddressCtrl);
  m_edtUdpPort = wxStaticCast(FindWindow(IDC_UDP_PORT), wxTextCtrl);
  InstallDropTargets();
  Centre();
}

CLoaderDlg::~CLoaderDlg() = default;

void CLoaderDlg::Post(CNotification notification) {
  wxEventType type;
  switch (notification.nMessage) {
    case WM_LOADER_RESPONSE:
      type = wxEVT_LOADER_RESPONSE;
      break;
    case WM_LOADER_TIMEOUT:
      type = wxEVT_LOADER_TIMEOUT;
      break;
    case WM_DEVICE_REMOVED:
      type = wxEVT_DEVICE_REMOVED;
      break;
    default:
      return;
  }
  auto* event = new wxThreadEvent(type);
  event->SetPayload(notification);
  event->SetInt(m_nSession.load(std::memory_order_acquire));
  wxQueueEvent(this, event);
}

bool CLoaderDlg::UpdateData(bool bSaveAndValidate) {
  if (bSaveAndValidate) {
    m_strLog = m_edtLog->GetValue();
    m_bSerialEnable = m_chkSerialEnable->GetValue() ? 1 : 0;
    m_bUsbEnable = m_chkUsbEnable->GetValue() ? 1 : 0;
    m_strVid = m_edtVid->GetValue();
    m_strPid = m_edtPid->GetValue();
    m_bEthernetEnable = m_chkEthernetEnable->GetValue() ? 1 : 0;
    m_ipAddress->GetAddress(&m_dwIpAddress);
    uint32_t port = 0;
    if (!ParseUnsigned(m_edtUdpPort->GetValue(), &port)) {
      ShowMessageBox("Please enter a positive integer.", "", MessageIcon::Error);
      return false;
    }
    m_nUdpPort = port;
    return true;
  }
  m_edtLog->ChangeValue(m_strLog);
  m_chkSerialEnable->SetValue(m_bSerialEnable == 1);
  m_chkUsbEnable->SetValue(m_bUsbEnable == 1);
  m_edtVid->ChangeValue(m_strVid);
  m_edtPid->ChangeValue(m_strPid);
  m_chkEthernetEnable->SetValue(m_bEthernetEnable == 1);
  m_ipAddress->SetAddress(m_dwIpAddress);
  m_edtUdpPort->ChangeValue(wxString::Format("%u", m_nUdpPort));
  return true;
}

void CLoaderDlg::OnInitDialog(wxInitDialogEvent&) {
  InitControls();
  wxCommandEvent none;
  OnUsbEnable(none);
  FocusFirstTabStop();
}

void CLoaderDlg::FocusFirstTabStop() {
  // Template order is the tab order. With Start off, the first tab stop
  // that can take the focus is the log.
  for (wxWindow* child : GetChildren()) {
    if (child->CanAcceptFocus()) {
      child->SetFocus();
      return;
    }
  }
}

void CLoaderDlg::InitControls() {
  m_bFullRun = false;

  // The serial devices present, in the link's own order, so that an item's
  // index is the port index the link opens.
  m_cmbComPort->Clear();
  for (const std::string& name : m_engine.SerialPortNames()) m_cmbComPort->Append(wxString::FromUTF8(name));
  if (m_cmbComPort->GetCount() > 0) m_cmbComPort->SetSelection(0);

  m_cmbBaudRate->Clear();
  for (uint32_t baud : CSerialLink::BAUD_RATES) m_cmbBaudRate->Append(wxString::Format("%u", baud));
  m_cmbBaudRate->SetSelection(CSerialLink::BaudIndexOf(DEFAULT_SERIAL_BAUD));

  EnableOperations(false);
  m_btnConnect->Enable();

  m_bConnected = false;
  m_strVid = UsbIdText(DEFAULT_USB_VENDOR_ID);
  m_strPid = UsbIdText(DEFAULT_USB_PRODUCT_ID);

  m_bSerialEnable = 1;
  m_linkType = LINK_SERIAL;
  m_cmbBaudRate->Enable();
  m_cmbComPort->Enable();
  m_edtVid->Disable();
  m_edtPid->Disable();
  m_ipAddress->Disable();
  m_edtUdpPort->Disable();

  m_dwIpAddress = DEFAULT_IP_ADDRESS;
  m_nUdpPort = DEFAULT_UDP_PORT;
  UpdateData(false);
}

void CLoaderDlg::SelectLink(LinkType type) {
  // The result is not looked at: a bad port text keeps the port's last value.
  UpdateData(true);
  m_bSerialEnable = type == LINK_SERIAL ? 1 : 0;
  m_bUsbEnable = type == LINK_USB ? 1 : 0;
  m_bEthernetEnable = type == LINK_ETHERNET ? 1 : 0;
  m_linkType = type;
  m_cmbBaudRate->Enable(type == LINK_SERIAL);
  m_cmbComPort->Enable(type == LINK_SERIAL);
  m_edtVid->Enable(type == LINK_USB);
  m_edtPid->Enable(type == LINK_USB);
  m_ipAddress->Enable(type == LINK_ETHERNET);
  m_edtUdpPort->Enable(type == LINK_ETHERNET);
  UpdateData(false);
}

void CLoaderDlg::OnSerialEnable(wxCommandEvent&) { SelectLink(LINK_SERIAL); }
void CLoaderDlg::OnUsbEnable(wxCommandEvent&) { SelectLink(LINK_USB); }
void CLoaderDlg::OnEthernetEnable(wxCommandEvent&) { SelectLink(LINK_ETHERNET); }

void CLoaderDlg::EnableOperations(bool bEnable) {
  m_btnProgramOnly->Enable(bEnable);
  m_btnLoadHex->Enable(bEnable);
  m_btnErase->Enable(bEnable);
  m_btnVerify->Enable(bEnable);
  m_btnStart->Enable(bEnable);
  m_btnProgram->Enable(bEnable);
  m_btnBootloaderVer->Enable(bEnable);
}

void CLoaderDlg::SaveButtonStates(int nMode) {
  wxButton* const buttons[] = {m_btnProgramOnly, m_btnLoadHex, m_btnErase,   m_btnVerify,
                               m_btnStart,       m_btnConnect, m_btnProgram, m_btnBootloaderVer};
  if (nMode == BUTTONS_SAVE) {
    uint32_t mask = 0;
    for (size_t bit = 0; bit < std::size(buttons); ++bit)
      if (buttons[bit]->IsThisEnabled()) mask |= 1u << bit;
    g_savedButtonMask = mask;
    return;
  }
  for (size_t bit = 0; bit < std::size(buttons); ++bit) buttons[bit]->Enable((g_savedButtonMask >> bit) & 1u);
}

void CLoaderDlg::AppendLog(const wxString& text) {
  // The entry's own text goes in unchanged; only the line end comes from
  // the formatter.
  m_strLog += text;
  m_strLog += wxString::FromUTF8(FormatMessageText("\n"));
  UpdateData(false);
  m_edtLog->SetInsertionPointEnd();
  m_edtLog->ShowPosition(m_edtLog->GetLastPosition());
}

void CLoaderDlg::ClearLog() {
  m_strLog.clear();
  UpdateData(false);
  m_edtLog->SetInsertionPointEnd();
  m_edtLog->ShowPosition(m_edtLog->GetLastPosition());
}

void CLoaderDlg::OnContextMenu(wxContextMenuEvent&) {
  wxMenu menu;
  // Without a system menu (GTK) the About item lives here.
  if (!m_bAboutInSystemMenu) {
    menu.Append(IDM_ABOUT, wxString::FromUTF8(ABOUT_ITEM_TEXT));
    menu.AppendSeparator();
  }
  menu.Append(IDM_LINK_STATISTICS, "Show link statistics");
  PopupMenu(&menu);
}

void CLoaderDlg::OnSysCommand(wxCommandEvent&) {
  CAboutBox about(this);
  about.ShowModal();
}

void CLoaderDlg::RequestExit() {
  wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
  cancel.SetEventObject(this);
  ProcessWindowEvent(cancel);
}

void CLoaderDlg::OnCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() == WXK_ESCAPE) {
    RequestExit();
    return;
  }
  event.Skip();
}

void CLoaderDlg::OnClose(wxCloseEvent& event) {
  // The close box, Alt+F4 and the window manager's Close all arrive here.
  // A close that cannot be refused (the session ends) is not asked about.
  if (!event.CanVeto()) {
    EndDialog(wxID_CANCEL);
    return;
  }
  event.Veto();
  RequestExit();
}

void CLoaderDlg::OnExitRequest(wxCommandEvent&) {
  // Reached from Esc and from every close request of the window.
  if (wxMessageBox("Confirm Exit?", "Exit", wxYES_NO | wxICON_QUESTION, this) == wxYES) EndDialog(wxID_CANCEL);
}
