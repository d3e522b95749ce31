// The dialog as loader-gui.exe shows it, under Wine on a virtual display:
// its caption, the About item at the end of the system menu, and a full run
// over loopback UDP against the simulated board. With LOADER_SCREENSHOT_HOLD_MS
// set, the finished run stays on screen that long after "SHOWN x y w h" is
// printed, for tests/windows/dialog_test.sh to take docs/screenshot-windows.png.
#include <gtest/gtest.h>
#include <windows.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

#include "platform/file_prompt.h"
#include "tests/ui/dialog_pump.h"
#include "tests/windows/win_test_support.h"
#include "ui/ip_address_ctrl.h"
#include "ui/loader_dlg.h"
#include "ui/resources.h"

namespace {

void Press(CLoaderDlg* dlg, int id) {
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(dlg->FindWindow(id));
  dlg->FindWindow(id)->ProcessWindowEvent(event);
}

class DialogWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pDlg = new CLoaderDlg(nullptr);
    m_pDlg->Move(40, 40);
    m_pDlg->Show();
    PumpFor(200);
  }
  void TearDown() override {
    m_pDlg->Destroy();
    PumpFor(100);
  }
  HWND Window() const { return static_cast<HWND>(m_pDlg->GetHWND()); }

  CLoaderDlg* m_pDlg = nullptr;
};

TEST_F(DialogWinTest, CaptionAndTheAboutItemAtTheEndOfTheSystemMenu) {
  wchar_t caption[128] = {};
  GetWindowTextW(Window(), caption, 128);
  EXPECT_EQ(Utf8FromWide(caption), "Duzedo Zezaduzovive Bootloader Application v2.0");

  const HMENU menu = GetSystemMenu(Window(), FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_FTYPE;
  ASSERT_TRUE(GetMenuItemInfoW(menu, count - 2, TRUE, &separator));
  EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
  wchar_t text[64] = {};
  GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
  EXPECT_EQ(Utf8FromWide(text), "&About Derezu.rov");

  // Choosing it (the system sends WM_SYSCOMMAND with its id) opens the about box.
  CModalAnswer modal(wxID_OK);
  const UINT id = GetMenuItemID(menu, count - 1);
  SendMessageW(Window(), WM_SYSCOMMAND, id, 0);
  PumpUntil([&] { return !modal.m_asked.empty(); }, 2000);
  ASSERT_EQ(modal.m_asked.size(), 1u);
  EXPECT_EQ(modal.m_asked[0].strTitle, "Duzedo Zezaduzovive Bootloader Application v2.0");  // the about box's caption
}

TEST_F(DialogWinTest, FullRunOverUdpEndsWithVerificationSuccessfull) {
  CUdpBoard board;
  SetOpenFilePrompt([](const std::string&, std::string* path) {
    *path = LOADER_TEST_DATA_DIR "/sample.hex";
    return true;
  });
  // The Ethernet settings exist but are hidden; set them as the dialog would.
  wxCommandEvent ethernet(wxEVT_CHECKBOX, IDC_ETHERNET_ENABLE);
  ethernet.SetInt(1);
  m_pDlg->FindWindow(IDC_ETHERNET_ENABLE)->ProcessWindowEvent(ethernet);
  wxStaticCast(m_pDlg->FindWindow(IDC_IP_ADDRESS), CIpAddressCtrl)->SetAddress(0x7F000001);
  wxStaticCast(m_pDlg->FindWindow(IDC_UDP_PORT), wxTextCtrl)->ChangeValue(wxString::Format("%u", board.Port()));

  Press(m_pDlg, IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << m_pDlg->LogText().utf8_string();
  Press(m_pDlg, IDC_LOAD_HEX);
  Press(m_pDlg, IDC_PROGRAM);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->LogText().Find("Verification successfull") != wxNOT_FOUND; }))
      << m_pDlg->LogText().utf8_string();
  SetOpenFilePrompt({});

  if (const char* hold = std::getenv("LOADER_SCREENSHOT_HOLD_MS")) {
    PumpFor(2 * PROGRESS_TIMER_MS + 300);  // the progress bar catches up
    m_pDlg->Raise();
    m_pDlg->Refresh();
    m_pDlg->Update();
    PumpFor(500);
    RECT r{};
    GetWindowRect(Window(), &r);
    std::printf("SHOWN %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fflush(stdout);
    PumpFor(std::atoi(hold));
  }
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp);
  int wxArgc = 1;
  if (!wxEntryStart(wxArgc, argv)) return 1;
  wxInitAllImageHandlers();
  const int status = RUN_ALL_TESTS();
  wxEntryCleanup();
  return status;
}
