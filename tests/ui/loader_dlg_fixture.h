#pragma once
// The dialog under test, shown modelessly on the virtual display.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file_prompt.h"
#include "platform/notify.h"
#include "ui/loader_dlg.h"
#include "ui/resources.h"
#include "ui_test_support.h"

class CLoaderDlgFixture : public testing::Test {
 protected:
  void SetUp() override {
    g_savedButtonMask = 0;
    m_pDlg = new CLoaderDlg(nullptr);
    m_pDlg->Show();
    PumpFor(20);
  }
  void TearDown() override {
    SetOpenFilePrompt({});
    delete m_pDlg;
    wxTheApp->ProcessPendingEvents();
  }

  template <class T>
  T* Ctrl(int id) const {
    return wxStaticCast(m_pDlg->FindWindow(id), T);
  }
  wxString Text(int id) const { return Ctrl<wxTextCtrl>(id)->GetValue(); }
  void SetText(int id, const wxString& text) { Ctrl<wxTextCtrl>(id)->ChangeValue(text); }

  /// The enabled buttons, one letter each in the order of the saved-state
  /// bits: o Program (single step), L Load Hex File, E Erase, V Verify,
  /// S Start, C Connect, P Program, B Bootloader Ver.
  std::string Buttons() const {
    static const struct {
      int id;
      char letter;
    } BUTTONS[] = {{IDC_PROGRAM_ONLY, 'o'}, {IDC_LOAD_HEX, 'L'}, {IDC_ERASE, 'E'},   {IDC_VERIFY, 'V'},
                   {IDC_START, 'S'},        {IDC_CONNECT, 'C'},  {IDC_PROGRAM, 'P'}, {IDC_BOOTLOADER_VER, 'B'}};
    std::string on;
    for (const auto& b : BUTTONS)
      if (m_pDlg->FindWindow(b.id)->IsThisEnabled()) on += b.letter;
    return on;
  }

  /// Presses a button (which must be enabled) or clicks a check box, as the user would.
  void Click(int id) {
    wxWindow* control = m_pDlg->FindWindow(id);
    ASSERT_TRUE(control->IsThisEnabled()) << "control " << id << " is disabled";
    if (auto* check = dynamic_cast<wxCheckBox*>(control)) {
      check->SetValue(!check->GetValue());  // an automatic check box toggles first
      wxCommandEvent event(wxEVT_CHECKBOX, id);
      event.SetEventObject(control);
      event.SetInt(check->GetValue());
      control->ProcessWindowEvent(event);
      return;
    }
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(control);
    control->ProcessWindowEvent(event);
  }

  /// Queues a notification as the worker would and lets the dialog handle it.
  void Notify(uint32_t message, uint32_t code, std::initializer_list<uint8_t> payload = {}) {
    CNotification n;
    n.nMessage = message;
    n.wParam = code;
    size_t i = 0;
    for (uint8_t b : payload) n.payload[i++] = b;
    n.nPayloadLength = static_cast<uint16_t>(payload.size());
    m_pDlg->Post(n);
    PumpFor(20);
  }

  /// The answer the file prompt gives from now on ("" cancels).
  static void AnswerFilePrompt(const std::string& path) {
    SetOpenFilePrompt([path](const std::string&, std::string* out) {
      if (path.empty()) return false;
      *out = path;
      return true;
    });
  }

  /// Waits until the window manager has given the dialog the keyboard focus,
  /// as a desktop does when a window opens; false when none did.
  bool WaitUntilActive() const {
    return PumpUntil([this] { return m_pDlg->IsActive(); }, 5000);
  }

  /// Presses and releases `key` on the X server, as the keyboard would: the
  /// event goes wherever the focus is, not to a window of the test's choice.
  static void PressKey(int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator keyboard;
    keyboard.Char(key, modifiers);
    PumpFor(100);
  }

  std::string Log() const { return m_pDlg->LogText().utf8_string(); }
  bool LogEndsWith(const std::string& tail) const {
    const std::string log = Log();
    return log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0;
  }

  CLoaderDlg* m_pDlg = nullptr;
};

/// The dialog beside a board-sim of its own.
class CLoaderDlgBoardFixture : public CLoaderDlgFixture {
 protected:
  /// Starts board-sim on a fake hidraw tree and points the USB link at it.
  void StartHidBoard(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"--hid-tree", m_tree.Path()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    m_pBoard = std::make_unique<CBoardSim>();
    ASSERT_TRUE(m_pBoard->StartWith(args)) << "board-sim did not start";
    ASSERT_EQ(m_pBoard->Word(0), "hid-tree") << m_pBoard->Banner();
    m_pDlg->Engine().SetHidRoots(m_pBoard->Word(2), m_pBoard->Word(4));
  }
  /// The board's hidraw node in the fake tree.
  std::string NodePath() const { return m_pBoard->Word(4) + "/hidraw0"; }

  CScratchDir m_tree;
  std::unique_ptr<CBoardSim> m_pBoard;
};
