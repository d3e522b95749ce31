// The dialog started with a link on its command line: --udp and --serial
// against board-sim and against the independent board in Python, pressed
// with the mouse where the template puts the buttons; and the dialog's own
// choice without them.
#include <wx/combobox.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "loader_dlg_fixture.h"
#include "tests/e2e/test_image.h"
#include "tests/support/child_process.h"
#include "ui/desktop_prompts.h"
#include "ui/gui_arguments.h"

namespace {

constexpr const char* CONNECTED_LOG =
    "Device connected\r\nBootloader Firmware Version: 2.0\r\nHex file loaded successfully\r\n";

const CControlTemplate& TemplateOf(int id) {
  for (size_t i = 0; i < g_loaderDialogTemplate.nControls; ++i)
    if (g_loaderDialogTemplate.pControls[i].nId == id) return g_loaderDialogTemplate.pControls[i];
  ADD_FAILURE() << "no control " << id;
  return g_loaderDialogTemplate.pControls[0];
}

/// What `write` printed on stderr meanwhile.
template <class F>
std::string StderrOf(F write) {
  std::fflush(stderr);
  CScratchDir dir;
  const std::string path = dir.File("stderr.txt");
  const int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  dup2(fileno(file), 2);
  write();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

/// The dialog opened as loader-gui opens it with `args`.
class CLoaderDlgLinkTest : public CLoaderDlgFixture {
 protected:
  void SetUp() override { g_savedButtonMask = 0; }

  void Open(const std::vector<std::string>& args) {
    CGuiArguments parsed;
    std::string error;
    ASSERT_TRUE(ParseGuiArguments(args, &parsed, &error)) << error;
    m_pDlg = new CLoaderDlg(nullptr);
    m_pDlg->SetStartupLink(parsed.link);
    if (!parsed.strHexFile.empty()) m_pDlg->SetStartupHexFile(wxString::FromUTF8(parsed.strHexFile));
    m_pDlg->Show();
    ASSERT_TRUE(WaitUntilActive()) << "the dialog never got the focus";
    PumpFor(100);
  }

  /// A mouse click in the middle of where the template puts control `id`.
  void ClickAtTemplate(int id) {
    const CControlTemplate& c = TemplateOf(id);
    const wxPoint centre = m_pDlg->ConvertDialogToPixels(wxPoint(c.x + c.cx / 2, c.y + c.cy / 2));
    ASSERT_TRUE(m_pDlg->FindWindow(id)->IsThisEnabled()) << "control " << id << " is disabled";
    wxUIActionSimulator mouse;
    mouse.MouseMove(m_pDlg->ClientToScreen(centre));
    PumpFor(50);
    mouse.MouseClick();
    PumpFor(100);
  }

  wxComboBox* ComPort() const { return Ctrl<wxComboBox>(IDC_COM_PORT); }
  bool Enabled(int id) const { return m_pDlg->FindWindow(id)->IsThisEnabled(); }

  CMessageRecorder m_messages;
};

/// A board of either make, board-sim or the independent one in Python, on
/// loopback UDP or a pseudo-terminal, dumping its flash when it stops.
struct CRunCase {
  const char* szName;
  bool bPython;
  SimTransport transport;
};

class CAnyBoard {
 public:
  /// Starts the board; the dialog's link options that reach it, or empty.
  std::vector<std::string> Start(const CRunCase& c, const std::string& dump, const CScratchDir& dir) {
    const bool pty = c.transport == SimTransport::PTY;
    m_bPython = c.bPython;
    std::string banner;
    if (!c.bPython) {
      if (!m_sim.Start(c.transport, {"--dump", dump}, dir)) return {};
      banner = m_sim.Banner();
    } else {
      std::vector<std::string> argv{PYTHON3_PATH, PYTHON_BOARD_PATH, "--dump", dump};
      if (pty)
        argv.push_back("--pty");
      else
        argv.insert(argv.end(), {"--udp", "127.0.0.1:0"});
      if (!m_python.Start(argv) || !m_python.ReadLine(&banner, SIM_START_LIMIT_MS)) return {};
    }
    const std::string kind = pty ? "pty " : "udp ";
    if (banner.rfind(kind, 0) != 0) return {};
    m_strWhere = banner.substr(kind.size());
    return {pty ? "--serial" : "--udp", m_strWhere};
  }
  int Stop() { return m_bPython ? m_python.Stop(SIM_STOP_LIMIT_MS) : m_sim.Stop(); }
  /// "127.0.0.1:PORT" or the pseudo-terminal's path.
  const std::string& Where() const { return m_strWhere; }

 private:
  bool m_bPython = false;
  CBoardSim m_sim;
  CChildProcess m_python;
  std::string m_strWhere;
};

class CLoaderDlgLinkRunTest : public CLoaderDlgLinkTest, public testing::WithParamInterface<CRunCase> {};

TEST_P(CLoaderDlgLinkRunTest, ConnectAndProgramLeaveTheNamedFileInTheBoardsFlash) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 3000, 16, 0x2F0);
  CAnyBoard board;
  std::vector<std::string> args = board.Start(GetParam(), dir.File("flash.bin"), dir);
  ASSERT_EQ(args.size(), 2u) << "the board did not start";
  const bool udp = GetParam().transport == SimTransport::UDP;
  if (!udp) args.insert(args.end(), {"--baud", "57600"});
  args.push_back(image.strPath);
  Open(args);

  // The link's own Enable handler has run: its box alone checked, its
  // inputs on, VID and PID off; the values are those given.
  EXPECT_EQ(m_pDlg->SelectedLink(), udp ? LINK_ETHERNET : LINK_SERIAL);
  EXPECT_EQ(Ctrl<wxCheckBox>(IDC_ETHERNET_ENABLE)->GetValue(), udp);
  EXPECT_EQ(Ctrl<wxCheckBox>(IDC_SERIAL_ENABLE)->GetValue(), !udp);
  EXPECT_FALSE(Ctrl<wxCheckBox>(IDC_USB_ENABLE)->GetValue());
  EXPECT_FALSE(Enabled(IDC_VID));
  EXPECT_FALSE(Enabled(IDC_PID));
  EXPECT_EQ(Enabled(IDC_IP_ADDRESS), udp);
  EXPECT_EQ(Enabled(IDC_UDP_PORT), udp);
  EXPECT_EQ(Enabled(IDC_COM_PORT), !udp);
  EXPECT_EQ(Enabled(IDC_BAUD_RATE), !udp);
  if (udp) {
    // Connect must reach the board on loopback and nothing else.
    ASSERT_EQ(m_pDlg->IpAddress(), 0x7F000001u);
    EXPECT_EQ(Text(IDC_IP_ADDRESS), "127.0.0.1");
    EXPECT_EQ("127.0.0.1:" + Text(IDC_UDP_PORT), board.Where());
  } else {
    // A pseudo-terminal is not in the list of serial devices: typed in.
    EXPECT_EQ(ComPort()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(ComPort()->GetValue(), board.Where());
    EXPECT_EQ(Ctrl<wxComboBox>(IDC_BAUD_RATE)->GetSelection(), 3);  // 57600
  }
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Buttons(), "C");

  ClickAtTemplate(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  // The named file is loaded as soon as loading is on.
  ASSERT_TRUE(PumpUntil([this] { return LogEndsWith("loaded successfully\r\n"); }, 5000)) << Log();
  EXPECT_EQ(Log(), CONNECTED_LOG);
  EXPECT_EQ(Buttons(), "oLECPB");

  ClickAtTemplate(IDC_PROGRAM);
  ASSERT_TRUE(PumpUntil([this] { return LogEndsWith("Verification successfull\r\n"); })) << Log();
  EXPECT_EQ(Log(),
            std::string(CONNECTED_LOG) + "Flash Erased\r\nProgramming completed\r\nVerification successfull\r\n");
  ClickAtTemplate(IDC_CONNECT);
  EXPECT_FALSE(m_pDlg->IsConnected());
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
  EXPECT_TRUE(m_messages.m_messages.empty()) << m_messages.m_messages[0].strText;
}

INSTANTIATE_TEST_SUITE_P(Boards, CLoaderDlgLinkRunTest,
                         testing::Values(CRunCase{"SimUdp", false, SimTransport::UDP},
                                         CRunCase{"SimPty", false, SimTransport::PTY},
                                         CRunCase{"PythonUdp", true, SimTransport::UDP},
                                         CRunCase{"PythonPty", true, SimTransport::PTY}),
                         [](const testing::TestParamInfo<CRunCase>& info) { return std::string(info.param.szName); });

TEST_F(CLoaderDlgLinkTest, WithoutALinkOptionTheDialogOpensOnUsbAsAlways) {
  const struct {
    std::vector<std::string> args;
    const char* vid;
    const char* pid;
  } CASES[] = {
      {{}, "0x4D8", "0x03C"},
      {{"fw.hex"}, "0x4D8", "0x03C"},
      {{"--usb"}, "0x4D8", "0x03C"},
      {{"--usb", "1234:abcd"}, "0x1234", "0xABCD"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    Open(c.args);
    EXPECT_EQ(m_pDlg->SelectedLink(), LINK_USB);
    EXPECT_TRUE(Ctrl<wxCheckBox>(IDC_USB_ENABLE)->GetValue());
    EXPECT_FALSE(Ctrl<wxCheckBox>(IDC_ETHERNET_ENABLE)->GetValue());
    EXPECT_FALSE(Ctrl<wxCheckBox>(IDC_SERIAL_ENABLE)->GetValue());
    EXPECT_TRUE(Enabled(IDC_VID));
    EXPECT_TRUE(Enabled(IDC_PID));
    EXPECT_FALSE(Enabled(IDC_IP_ADDRESS));
    EXPECT_FALSE(Enabled(IDC_COM_PORT));
    EXPECT_EQ(Text(IDC_VID), c.vid);
    EXPECT_EQ(Text(IDC_PID), c.pid);
    EXPECT_EQ(m_pDlg->IpAddress(), 0xC0A8010Bu);  // the default address, never sent to here
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Buttons(), "C");
    delete m_pDlg;
    m_pDlg = nullptr;
    wxTheApp->ProcessPendingEvents();
  }
}

TEST_F(CLoaderDlgLinkTest, APortThatDoesNotOpenShowsItsBoxAloneAndTheLogStaysEmpty) {
  CScratchDir dir;
  Open({"--serial", dir.File("no-such-tty")});
  ClickAtTemplate(IDC_CONNECT);
  ASSERT_EQ(m_messages.Texts(), std::vector<std::string>{"Not able to open com port!"});
  EXPECT_NE(m_messages.m_messages[0].strDetail.find(dir.File("no-such-tty")), std::string::npos)
      << m_messages.m_messages[0].strDetail;
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Buttons(), "C");
  EXPECT_FALSE(m_pDlg->IsConnected());
}

TEST_F(CLoaderDlgLinkTest, LinkBoxesShowTheirTextAndPutTheDetailOnStderr) {
  CModalAnswer answer(wxID_OK);
  const std::string err = StderrOf([] {
    ShowLinkMessage(
        {"Not able to open com port!", "", MessageIcon::None, "cannot open /dev/ttyUSB9: No such file or directory"});
  });
  ASSERT_EQ(answer.m_asked.size(), 1u);
  EXPECT_EQ(answer.m_asked[0].strMessage, "Not able to open com port!");
  EXPECT_EQ(err,
            "loader-gui: Not able to open com port!\n"
            "loader-gui: cannot open /dev/ttyUSB9: No such file or directory\n");
}

TEST_F(CLoaderDlgLinkTest, AUsageErrorWithNobodyReadingStderrAlsoShowsABox) {
  CModalAnswer answer(wxID_OK);
  // stderr is a file here, as for a program started from the desktop.
  const std::string err = StderrOf([] { ReportUsageError("--baud requires --serial"); });
  EXPECT_EQ(err, "loader-gui: --baud requires --serial\nTry 'loader-gui --help'.\n");
  ASSERT_EQ(answer.m_asked.size(), 1u);
  EXPECT_EQ(answer.m_asked[0].strMessage, "loader-gui: --baud requires --serial");
  EXPECT_NE(answer.m_asked[0].nStyle & wxICON_ERROR, 0);
}
