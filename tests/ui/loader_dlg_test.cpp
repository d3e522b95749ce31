// The dialog on its own: opening state, settings exchange, button slot,
// log, exit question, about box, and replies handed to it directly.
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <functional>

#include "loader_dlg_fixture.h"
#include "ui/progress_scale.h"

using CLoaderDlgTest = CLoaderDlgFixture;

TEST_F(CLoaderDlgTest, OpensWithUsbChosenDefaultsSetAndOnlyConnectEnabled) {
  EXPECT_EQ(m_pDlg->SelectedLink(), LINK_USB);
  EXPECT_TRUE(Ctrl<wxCheckBox>(IDC_USB_ENABLE)->GetValue());
  EXPECT_FALSE(Ctrl<wxCheckBox>(IDC_SERIAL_ENABLE)->GetValue());
  EXPECT_FALSE(Ctrl<wxCheckBox>(IDC_ETHERNET_ENABLE)->GetValue());
  EXPECT_EQ(Text(IDC_VID), "0x4D8");
  EXPECT_EQ(Text(IDC_PID), "0x03C");
  EXPECT_EQ(Text(IDC_IP_ADDRESS), "192.168.1.11");
  EXPECT_EQ(m_pDlg->IpAddress(), 0xC0A8010Bu);
  EXPECT_EQ(Text(IDC_UDP_PORT), "6234");
  EXPECT_EQ(Buttons(), "C");
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Ctrl<wxGauge>(IDC_PROGRESS)->GetValue(), 0);

  // The COM list holds the serial devices present, in the link's order, so
  // an item index is a port index; the baud list reads 9600 .. 115200.
  auto* com = Ctrl<wxComboBox>(IDC_COM_PORT);
  const auto& ports = m_pDlg->Engine().SerialPortNames();
  ASSERT_EQ(com->GetCount(), ports.size());
  for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(com->GetString(i).utf8_string(), ports[i]);
  EXPECT_EQ(com->GetSelection(), ports.empty() ? wxNOT_FOUND : 0);
  auto* baud = Ctrl<wxComboBox>(IDC_BAUD_RATE);
  ASSERT_EQ(baud->GetCount(), 5u);
  EXPECT_EQ(baud->GetString(0), "9600");
  EXPECT_EQ(baud->GetSelection(), 4);
  EXPECT_EQ(baud->GetStringSelection(), "115200");

  // USB inputs editable, the others not; nothing of the hidden layout shows.
  EXPECT_TRUE(Ctrl<wxWindow>(IDC_VID)->IsThisEnabled());
  EXPECT_FALSE(com->IsThisEnabled());
  EXPECT_FALSE(Ctrl<wxWindow>(IDC_IP_ADDRESS)->IsThisEnabled());
  for (int id :
       {IDC_COM_PORT, IDC_BAUD_RATE, IDC_BAUD_LABEL, IDC_COM_LABEL, IDC_SERIAL_ENABLE, IDC_USB_ENABLE, IDC_IP_ADDRESS,
        IDC_ETHERNET_ENABLE, IDC_UDP_PORT, IDC_PROGRAM_ONLY, IDC_VERIFY, IDC_ERASE, IDC_BOOTLOADER_VER})
    EXPECT_FALSE(Ctrl<wxWindow>(id)->IsShownOnScreen()) << id;
  for (int id :
       {IDC_START, IDC_PROGRESS, IDC_LOG, IDC_COMM_GROUP, IDC_CONNECT, IDC_PROGRAM, IDC_VID, IDC_PID, IDC_LOAD_HEX})
    EXPECT_TRUE(Ctrl<wxWindow>(id)->IsShownOnScreen()) << id;
}

TEST_F(CLoaderDlgTest, EachEnableBoxSelectsItsLinkLikeARadioGroup) {
  const struct {
    int box;
    LinkType type;
    const char* enabledInputs;  // b baud, c COM, v VID, p PID, i IP, u UDP port
  } CASES[] = {
      {IDC_SERIAL_ENABLE, LINK_SERIAL, "bc"},
      {IDC_ETHERNET_ENABLE, LINK_ETHERNET, "iu"},
      {IDC_ETHERNET_ENABLE, LINK_ETHERNET, "iu"},  // already checked: stays checked
      {IDC_USB_ENABLE, LINK_USB, "vp"},
  };
  for (const auto& c : CASES) {
    Click(c.box);
    EXPECT_EQ(m_pDlg->SelectedLink(), c.type);
    for (int box : {IDC_SERIAL_ENABLE, IDC_USB_ENABLE, IDC_ETHERNET_ENABLE})
      EXPECT_EQ(Ctrl<wxCheckBox>(box)->GetValue(), box == c.box) << c.box << " / " << box;
    std::string enabled;
    const std::pair<int, char> inputs[] = {{IDC_BAUD_RATE, 'b'}, {IDC_COM_PORT, 'c'},   {IDC_VID, 'v'},
                                           {IDC_PID, 'p'},       {IDC_IP_ADDRESS, 'i'}, {IDC_UDP_PORT, 'u'}};
    for (const auto& [id, letter] : inputs)
      if (Ctrl<wxWindow>(id)->IsThisEnabled()) enabled += letter;
    EXPECT_EQ(enabled, c.enabledInputs) << c.box;
  }
}

TEST_F(CLoaderDlgTest, UdpPortMustBeAnUnsignedNumber) {
  const struct {
    const char* text;
    bool accepted;
    uint32_t port;  // the member afterwards
  } CASES[] = {
      {"abc", false, 6234},
      {"", false, 6234},
      {"12x", false, 6234},
      {"-1", false, 6234},
      {" 70000 ", true, 70000},
      {"4294967296", false, 70000},
      {"4294967295", true, 4294967295u},
  };
  for (const auto& c : CASES) {
    CMessageRecorder messages;
    SetText(IDC_UDP_PORT, c.text);
    EXPECT_EQ(m_pDlg->UpdateData(true), c.accepted) << c.text;
    EXPECT_EQ(m_pDlg->UdpPort(), c.port) << c.text;
    if (c.accepted) {
      EXPECT_TRUE(messages.m_messages.empty()) << c.text;
    } else {
      ASSERT_EQ(messages.m_messages.size(), 1u) << c.text;
      EXPECT_EQ(messages.m_messages[0].strText, "Please enter a positive integer.");
    }
  }
  // The IP address reads with its first octet most significant.
  SetText(IDC_IP_ADDRESS, "127.0.0.2");
  m_pDlg->UpdateData(true);
  EXPECT_EQ(m_pDlg->IpAddress(), 0x7F000002u);
}

TEST_F(CLoaderDlgTest, ButtonSlotSavesAndRestoresAllEight) {
  // The slot starts at zero: a restore before any save disables Connect too.
  m_pDlg->SaveButtonStates(BUTTONS_RESTORE);
  EXPECT_EQ(Buttons(), "");

  m_pDlg->EnableOperations(true);
  EXPECT_EQ(Buttons(), "oLEVSPB");  // Connect is left alone
  m_pDlg->SaveButtonStates(BUTTONS_SAVE);
  EXPECT_EQ(g_savedButtonMask, 0xDFu);
  m_pDlg->EnableOperations(false);
  Ctrl<wxButton>(IDC_CONNECT)->Enable();
  m_pDlg->SaveButtonStates(BUTTONS_SAVE);  // overwrites the first save
  m_pDlg->EnableOperations(true);
  for (int i = 0; i < 2; ++i) {  // restoring does not use the slot up
    m_pDlg->SaveButtonStates(BUTTONS_RESTORE);
    EXPECT_EQ(Buttons(), "C");
    m_pDlg->EnableOperations(true);
  }
}

TEST_F(CLoaderDlgTest, LogEntriesEndWithCrLfAndRewriteTheInputs) {
  m_pDlg->AppendLog("first");
  m_pDlg->AppendLog("\nsecond");
  EXPECT_EQ(Log(), "first\r\n\nsecond\r\n");
  EXPECT_EQ(Text(IDC_LOG).utf8_string(), "first\r\n\nsecond\r\n");
  EXPECT_EQ(Ctrl<wxTextCtrl>(IDC_LOG)->GetInsertionPoint(), Ctrl<wxTextCtrl>(IDC_LOG)->GetLastPosition());

  // Text typed since the last exchange gives way to the member's value.
  SetText(IDC_VID, "1234");
  m_pDlg->AppendLog("third");
  EXPECT_EQ(Text(IDC_VID), "0x4D8");

  m_pDlg->ClearLog();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Text(IDC_LOG), "");
}

TEST_F(CLoaderDlgTest, OnlyConfirmExitAnsweredYesClosesTheDialog) {
  auto pressEsc = [this] {
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(m_pDlg->FindWindow(IDC_VID));
    m_pDlg->ProcessWindowEvent(key);
  };
  auto closeBox = [this] { m_pDlg->Close(); };
  for (const auto& way : {std::function<void()>(pressEsc), std::function<void()>(closeBox)}) {
    {
      CModalAnswer no(wxID_NO);
      way();
      PumpUntil([&no] { return !no.m_asked.empty(); }, 5000);
      PumpFor(20);
      ASSERT_EQ(no.m_asked.size(), 1u);
      EXPECT_EQ(no.m_asked[0].strMessage, "Confirm Exit?");
      EXPECT_EQ(no.m_asked[0].strTitle, "Exit");
      EXPECT_EQ(no.m_asked[0].nStyle & (wxYES_NO | wxICON_QUESTION), wxYES_NO | wxICON_QUESTION);
      EXPECT_TRUE(m_pDlg->IsShown());
    }
    CModalAnswer yes(wxID_YES);
    way();
    EXPECT_TRUE(PumpUntil([this] { return !m_pDlg->IsShown(); }, 5000));
    EXPECT_EQ(yes.m_asked.size(), 1u);
    m_pDlg->Show();
  }

  // Enter (an OK command, e.g. from the VID box) never ends the dialog.
  CModalAnswer any(wxID_YES);
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  ok.SetEventObject(m_pDlg->FindWindow(IDC_VID));
  m_pDlg->ProcessWindowEvent(ok);
  PumpFor(20);
  EXPECT_TRUE(m_pDlg->IsShown());
  EXPECT_TRUE(any.m_asked.empty());
}

TEST_F(CLoaderDlgTest, EscFromTheKeyboardAsksOnceWhateverHasTheFocus) {
  if (!WaitUntilActive()) GTEST_SKIP() << "no window manager gave the dialog the focus";
  // Template order is the tab order: with Start off, the log comes first.
  EXPECT_EQ(wxWindow::FindFocus(), Ctrl<wxWindow>(IDC_LOG));

  CModalAnswer no(wxID_NO);
  const struct {
    const char* what;
    std::function<void()> before;
  } CASES[] = {
      {"right after opening, with no click", [] {}},
      {"in the VID box", [this] { Ctrl<wxWindow>(IDC_VID)->SetFocus(); }},
      {"on a button that is then disabled",
       [this] {
         m_pDlg->EnableOperations(true);
         Ctrl<wxWindow>(IDC_PROGRAM)->SetFocus();
         PumpFor(50);
         m_pDlg->EnableOperations(false);
       }},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    const size_t asked = no.m_asked.size();
    c.before();
    PumpFor(50);
    PressKey(WXK_ESCAPE);
    // Asked exactly once: by the focused control's char hook or, when no
    // enabled control has the focus, by the fallback, never by both.
    ASSERT_EQ(no.m_asked.size(), asked + 1);
    EXPECT_EQ(no.m_asked.back().strMessage, "Confirm Exit?");
    EXPECT_TRUE(m_pDlg->IsShown());
  }
}

TEST_F(CLoaderDlgTest, LayoutIsInDialogUnitsOfTheDesktopFontWithNothingClipped) {
  EXPECT_EQ(m_pDlg->GetFont().GetPointSize(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetPointSize());
  EXPECT_EQ(m_pDlg->GetClientSize(), m_pDlg->ConvertDialogToPixels(wxSize(432, 258)));

  std::vector<wxWindow*> shown;
  for (wxWindow* child : m_pDlg->GetChildren()) {
    if (!child->IsShown()) continue;
    // The banner fills the box of the template.
    if (dynamic_cast<wxStaticBitmap*>(child)) {
      EXPECT_EQ(child->GetRect(),
                wxRect(m_pDlg->ConvertDialogToPixels(wxPoint(7, 7)), m_pDlg->ConvertDialogToPixels(wxSize(412, 90))));
    }
    const auto* text = dynamic_cast<wxTextCtrl*>(child);
    if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxStaticText*>(child) || (text && !text->IsMultiLine())) {
      EXPECT_GE(child->GetSize().y, child->GetBestSize().y) << child->GetId() << " is clipped";
    }
    if (!dynamic_cast<wxStaticBox*>(child)) shown.push_back(child);
  }
  // Controls that grew to their natural height still keep clear of each other.
  for (size_t i = 0; i < shown.size(); ++i)
    for (size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_FALSE(shown[i]->GetRect().Intersects(shown[j]->GetRect()))
          << shown[i]->GetId() << " overlaps " << shown[j]->GetId();
}

TEST_F(CLoaderDlgTest, AboutItemOpensTheAboutBox) {
  CModalAnswer answer(wxID_OK);
  wxCommandEvent about(wxEVT_MENU, IDM_ABOUT);
  m_pDlg->ProcessWindowEvent(about);
  ASSERT_EQ(answer.m_asked.size(), 1u);
  EXPECT_EQ(answer.m_asked[0].strTitle, DIALOG_CAPTION);
  ASSERT_FALSE(answer.m_asked[0].labels.empty());
  EXPECT_EQ(answer.m_asked[0].labels[0], "Velmor Version 2.0");
}

TEST_F(CLoaderDlgTest, VersionRepliesPrintSignedBytesAndConnectOnce) {
  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {0x01, 0x05});
  EXPECT_EQ(Log(), "Device connected\r\nBootloader Firmware Version: 1.5\r\n");
  EXPECT_TRUE(m_pDlg->IsConnected());
  EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel(), "Disconnect");
  EXPECT_EQ(Buttons(), "LECB");
  EXPECT_FALSE(Ctrl<wxWindow>(IDC_VID)->IsThisEnabled());
  EXPECT_FALSE(Ctrl<wxWindow>(IDC_PID)->IsThisEnabled());

  // Already connected: no clearing, no "Device connected".
  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {0xFF, 0x80});
  EXPECT_EQ(Log(), "Device connected\r\nBootloader Firmware Version: 1.5\r\nBootloader Firmware Version: -1.-128\r\n");
}

TEST_F(CLoaderDlgTest, NotificationsWhileDisconnectedLeaveTheOperationsOff) {
  m_pDlg->EnableOperations(true);
  Notify(WM_LOADER_RESPONSE, CMD_ERASE);
  EXPECT_EQ(Log(), "Flash Erased\r\n");
  EXPECT_EQ(Buttons(), "");  // restored from the empty slot, then all off
  Notify(WM_LOADER_TIMEOUT, CMD_RUN_APP);
  EXPECT_EQ(Log(), "Flash Erased\r\n");  // a run-application timeout is not reported
  Notify(WM_LOADER_TIMEOUT, CMD_VERIFY);
  EXPECT_EQ(Log(), "Flash Erased\r\nNo Response from the device. Operation failed\r\n");
}

TEST_F(CLoaderDlgTest, LoadHexFileReportsCancelRefusalAndSuccess) {
  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
  CScratchDir dir;
  const std::string missing = dir.Path() + "/missing.hex";
  const struct {
    std::string answer;  // what the prompt returns; "" cancels
    std::string log;
  } CASES[] = {
      // A cancel is the failure alone; a refusal adds one line of reason.
      {"", "Hex file loading failed\r\n"},
      {missing, "Hex file loading failed\r\ncannot open " + missing + ": No such file or directory\r\n"},
      {UiTestData("bad_checksum.hex"), "Hex file loading failed\r\nline 2: checksum mismatch\r\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.answer);
    m_pDlg->ClearLog();
    AnswerFilePrompt(c.answer);
    Click(IDC_LOAD_HEX);
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Buttons(), "LECB");
  }

  m_pDlg->ClearLog();
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  EXPECT_EQ(Log(), "Hex file loaded successfully\r\n");
  EXPECT_EQ(Buttons(), "oLECPB");
}

TEST_F(CLoaderDlgTest, VerifyReplyCarriesTheCrcLowByteFirst) {
  AnswerFilePrompt(UiTestData("small.hex"));
  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
  Click(IDC_LOAD_HEX);
  const uint16_t crc = m_pDlg->Engine().ImageCrc();
  const uint8_t lo = crc & 0xFF;
  const uint8_t hi = crc >> 8;
  ASSERT_NE(lo, hi) << "the fixture's CRC cannot tell the byte order";
  m_pDlg->ClearLog();
  Notify(WM_LOADER_RESPONSE, CMD_VERIFY, {hi, lo});
  Notify(WM_LOADER_RESPONSE, CMD_VERIFY, {lo, hi});
  EXPECT_EQ(Log(), "Verification failed\r\nVerification successfull\r\n");
}

TEST(ProgressBarScale, LongFilesFillTheBarInStepWithTheRun) {
  struct CCase {
    int32_t nPosition, nRange;
    int nBarPosition, nBarRange;
  };
  const CCase cases[] = {
      {0, 0, 0, 0},  // before any request
      {2, 3, 2, 3},  // sends of a request
      {65535, 65535, 65535, 65535},
      {35000, 70000, 32767, 65535},  // halfway through 70,000 records: half the bar
      {70000, 70000, 65535, 65535},
      {100, 65538, 99, 65535},  // cut to 16 bits, 65,538 would have read as 2: full at once
      {80, 40, 40, 40},         // a position past its range stays at the end
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.nPosition) + " of " + std::to_string(c.nRange));
    const CBarFigures bar = ScaleToBar(c.nPosition, c.nRange);
    EXPECT_EQ(bar.nPosition, c.nBarPosition);
    EXPECT_EQ(bar.nRange, c.nBarRange);
  }
}
