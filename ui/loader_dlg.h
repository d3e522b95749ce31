#pragma once
#include <atomic>
// The main dialog: the board's link settings, the operation buttons, the
// progress bar and the log.
#include <cstdint>
#include <optional>

#include <wx/dialog.h>
#include <wx/iconbndl.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "ops/sequencer.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"
#include "ui/gui_arguments.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxGauge;
class wxTextCtrl;
class wxArrayString;
class CIpAddressCtrl;

/// The engine's notifications, queued to the dialog as thread events that
/// carry the CNotification as their payload.
wxDECLARE_EVENT(wxEVT_LOADER_RESPONSE, wxThreadEvent);
wxDECLARE_EVENT(wxEVT_LOADER_TIMEOUT, wxThreadEvent);
wxDECLARE_EVENT(wxEVT_DEVICE_REMOVED, wxThreadEvent);
#define EVT_LOADER_RESPONSE(fn) wx__DECLARE_EVT0(wxEVT_LOADER_RESPONSE, wxThreadEventHandler(fn))
#define EVT_LOADER_TIMEOUT(fn) wx__DECLARE_EVT0(wxEVT_LOADER_TIMEOUT, wxThreadEventHandler(fn))
#define EVT_DEVICE_REMOVED(fn) wx__DECLARE_EVT0(wxEVT_DEVICE_REMOVED, wxThreadEventHandler(fn))

/// Modes of SaveButtonStates.
enum { BUTTONS_SAVE = 1, BUTTONS_RESTORE = 2 };

constexpr int PROGRESS_TIMER_MS = 300;

/// The one slot of saved button states for the whole process: bit 0
/// Program (single step), 1 Load Hex File, 2 Erase, 3 Verify, 4 Start,
/// 5 Connect, 6 Program, 7 Bootloader Ver. Only SaveButtonStates uses it.
extern uint32_t g_savedButtonMask;

/// The main dialog. It is also the target of the engine's notifications:
/// Post() runs on the worker or the device-watch thread and only queues an
/// event; every handler runs on the dialog's thread. Its buttons run their
/// operations through the sequencer, which writes the log sentences and
/// decides what follows a reply; the dialog sets its buttons from what the
/// sequencer reports.
class CLoaderDlg : public wxDialog, public CNotifyTarget, private CRunObserver {
 public:
  explicit CLoaderDlg(wxWindow* parent = nullptr);
  ~CLoaderDlg() override;

  /// Queues `notification` to the dialog's thread (any thread).
  void Post(CNotification notification) override;

  /// Exchanges the settings between the members and the controls: true
  /// stores the controls into the members (false, after "Please enter a
  /// positive integer.", when the UDP port is not a number; the exchange
  /// stops there), false shows the members in the controls.
  bool UpdateData(bool bSaveAndValidate = true);

  /// Appends `text` and CR LF to the log and shows its end.
  void AppendLog(const wxString& text);
  void ClearLog();
  /// Enables or disables the seven operation buttons; Connect is left alone.
  void EnableOperations(bool bEnable);
  /// BUTTONS_SAVE stores the enabled state of the eight buttons in
  /// g_savedButtonMask; any other mode sets them from it.
  void SaveButtonStates(int nMode);

  /// Remembers the link named on the command line. When the dialog opens,
  /// after its own initialisation (USB chosen), that link's Enable handler
  /// runs as a click on its box would, and then its address and port,
  /// device and rate, or IDs go into the settings, so that Connect uses them.
  void SetStartupLink(const CStartupLink& link);

  /// Remembers `path`, named on the command line, and loads it as Load Hex
  /// File would, once, right after the version reply that enables loading.
  void SetStartupHexFile(const wxString& path);
  /// True while a dropped HEX file would be loaded: exactly while Load Hex
  /// File is enabled, never during a full run.
  bool AcceptsHexDrop() const;
  /// Loads `paths` dropped onto the dialog as Load Hex File would, when
  /// AcceptsHexDrop() and they are one .hex or .ihx file (in any case).
  /// False, with nothing changed and nothing logged, for any other drop.
  bool DropHexFiles(const wxArrayString& paths);

  // Read-only views of the settings and of the operating state.
  bool IsConnected() const { return m_bConnected; }
  bool IsFullRun() const { return m_bFullRun; }
  LinkType SelectedLink() const { return m_linkType; }
  uint32_t IpAddress() const { return m_dwIpAddress; }
  uint32_t UdpPort() const { return m_nUdpPort; }
  const wxString& LogText() const { return m_strLog; }
  CLoaderEngine& Engine() { return m_engine; }

 private:
  // Controls and settings (loader_dlg.cpp).
  void OnInitDialog(wxInitDialogEvent& event);
  void InitControls();
  void OnSerialEnable(wxCommandEvent& event);
  void OnUsbEnable(wxCommandEvent& event);
  void OnEthernetEnable(wxCommandEvent& event);
  /// Sets the link and its inputs' enabled states (the three Enable handlers).
  void SelectLink(LinkType type);
  /// Chooses the link named on the command line, if any (end of OnInitDialog).
  void ApplyStartupLink();

  // Window-level behaviour (loader_dlg.cpp).
  void OnSysCommand(wxCommandEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  /// Writes what the engine has done on the link into the log (on request only).
  void OnShowLinkStatistics(wxCommandEvent& event);
  void OnExitRequest(wxCommandEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnClose(wxCloseEvent& event);
  /// The exit question, as Esc and every close request of the window ask it.
  void RequestExit();
  /// Puts the keyboard focus on the first control, in tab order, that can take it.
  void FocusFirstTabStop();

  // Operations and notifications (loader_dlg_ops.cpp).
  void OnConnect(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnErase(wxCommandEvent& event);
  void OnLoaderResponse(wxThreadEvent& event);
  void OnLoaderTimeout(wxThreadEvent& event);
  void OnProgramOnly(wxCommandEvent& event);
  void OnVerify(wxCommandEvent& event);
  void OnProgram(wxCommandEvent& event);
  void OnStart(wxCommandEvent& event);
  void OnBootloaderVer(wxCommandEvent& event);
  void OnDeviceChange(wxThreadEvent& event);
  /// Stops the engine's worker and retires the notifications it posted.
  void StopWorker();
  /// True for a notification posted by a worker that has been stopped since.
  bool IsStale(const wxThreadEvent& event) const;
  /// Save, all off, then the operation (the command buttons but Start).
  void StartCommand(Operation op);
  /// The operation whose answer a notification of `command` is, when no step
  /// of the dialog's is under way: the dialog acts on whatever the engine posts.
  std::optional<Operation> OperationAnswered(uint32_t command) const;
  /// The version reply: Disconnect, loading and erasing on, settings off.
  void ShowConnected();
  // What the sequencer reports (loader_dlg_ops.cpp).
  void OnLog(const std::string& sentence, LogKind kind) override;
  void OnStepEnded(const CStepReport& report) override;

  // Loading the HEX file (loader_dlg_files.cpp).
  void OnLoadHexFile(wxCommandEvent& event);
  /// Makes the dialog and its text boxes take file drops.
  void InstallDropTargets();
  /// Loads the file named on the command line, if any is still waiting.
  void LoadStartupHexFile();
  /// Load Hex File with a known name: the same log entries and buttons.
  void LoadHexFileFrom(const wxString& path);
  /// The log entries and buttons after a load.
  void ShowLoadResult(bool bLoaded);

  wxIconBundle m_hIcon;
  /// The About item is in the system menu (MSW), not the context menu (GTK).
  bool m_bAboutInSystemMenu = false;
  // Destroyed after every member below: its destructor stops the worker
  // (and the device watch), so nothing is posted once they are gone.
  CLoaderEngine m_engine;
  CSequencer m_sequencer{m_engine, *this};
  bool m_bFullRun = false;
  bool m_bConnected = false;
  LinkType m_linkType = LINK_SERIAL;
  wxComboBox* m_cmbComPort = nullptr;
  wxComboBox* m_cmbBaudRate = nullptr;
  wxButton* m_btnProgramOnly = nullptr;
  wxButton* m_btnLoadHex = nullptr;
  wxButton* m_btnErase = nullptr;
  wxButton* m_btnVerify = nullptr;
  wxButton* m_btnStart = nullptr;
  wxTextCtrl* m_edtLog = nullptr;
  wxString m_strLog;
  wxGauge* m_progress = nullptr;
  wxButton* m_btnConnect = nullptr;
  wxButton* m_btnProgram = nullptr;
  wxButton* m_btnBootloaderVer = nullptr;
  int m_bSerialEnable = 0;
  int m_bUsbEnable = 0;
  wxCheckBox* m_chkSerialEnable = nullptr;
  wxCheckBox* m_chkUsbEnable = nullptr;
  wxTextCtrl* m_edtVid = nullptr;
  wxTextCtrl* m_edtPid = nullptr;
  wxString m_strVid;
  wxString m_strPid;
  wxCheckBox* m_chkEthernetEnable = nullptr;
  int m_bEthernetEnable = 0;
  uint32_t m_dwIpAddress = 0;
  uint32_t m_nUdpPort = 0;
  CIpAddressCtrl* m_ipAddress = nullptr;
  wxTextCtrl* m_edtUdpPort = nullptr;
  wxTimer m_progressTimer;
  /// Counts worker lifetimes. A notification carries the number it was
  /// posted under; one still queued from a worker that has since been
  /// stopped (Disconnect, or Connect again) is dropped on arrival.
  std::atomic<int> m_nSession{0};
  /// The link named on the command line; not given: the dialog's own choice.
  CStartupLink m_startupLink;
  /// The HEX file named on the command line until it is loaded; empty after.
  wxString m_strStartupHexFile;

  wxDECLARE_EVENT_TABLE();
};
