// The dialog against board-sim: over a fake hidraw tree (the visible USB
// path) and over loopback UDP.
#include <wx/gauge.h>

#include <filesystem>

#include "loader_dlg_fixture.h"
#include "tests/support/engine_peer.h"

namespace {

constexpr const char* CONNECTED_LOG = "Device connected\r\nBootloader Firmware Version: 2.0\r\n";

}  // namespace

class CLoaderDlgBoardTest : public CLoaderDlgBoardFixture {
 protected:
  /// Connect, then the version reply.
  void ConnectAndWaitForVersion() {
    Click(IDC_CONNECT);
    ASSERT_EQ(Log(), "Please reset device and invoke bootloader\r\n");
    EXPECT_EQ(Buttons(), "C");
    EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel(), "Connect");
    ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
    EXPECT_EQ(Log(), CONNECTED_LOG);
    EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel(), "Disconnect");
    EXPECT_EQ(Buttons(), "LECB");
  }

  void LoadSample() {
    AnswerFilePrompt(UiTestData("small.hex"));
    Click(IDC_LOAD_HEX);
    ASSERT_NE(Log().find("Hex file loaded successfully\r\n"), std::string::npos) << Log();
  }

  /// Presses `button` and waits until the log ends with `lastEntry`. While
  /// waiting, no command button and not Load Hex File may be enabled.
  void RunUntilLogEnds(int button, const std::string& lastEntry) {
    Click(button);
    std::string seenDuringRun;
    const bool done = PumpUntil([&] {
      if (LogEndsWith(lastEntry)) return true;
      if (Buttons() != "C") seenDuringRun = Buttons();
      return false;
    });
    ASSERT_TRUE(done) << Log();
    EXPECT_EQ(seenDuringRun, "") << "buttons enabled while a request was outstanding";
  }

  CMessageRecorder m_messages;
};

TEST_F(CLoaderDlgBoardTest, UsbFullRunFromConnectToStartAndDisconnect) {
  StartHidBoard();
  ConnectAndWaitForVersion();
  EXPECT_EQ(Text(IDC_PID), "0x3C");  // the leading zero went
  EXPECT_EQ(Text(IDC_VID), "0x4D8");
  LoadSample();
  EXPECT_EQ(Buttons(), "oLECPB");

  RunUntilLogEnds(IDC_PROGRAM, "Verification successfull\r\n");
  EXPECT_EQ(Log(), std::string(CONNECTED_LOG) +
                       "Hex file loaded successfully\r\nFlash Erased\r\nProgramming completed\r\n"
                       "Verification successfull\r\n");
  EXPECT_FALSE(m_pDlg->IsFullRun());
  EXPECT_EQ(Buttons(), "oLEVSCPB");  // as before Program, with Verify and Start
  EXPECT_TRUE(m_messages.m_messages.empty());

  // Asked for, the link's statistics go into the log: one send per request.
  wxCommandEvent statistics(wxEVT_MENU, IDM_LINK_STATISTICS);
  m_pDlg->ProcessWindowEvent(statistics);
  const std::string requests = std::to_string(m_pDlg->Engine().Statistics().nRequests);
  EXPECT_NE(
      Log().find("successfull\r\nlink: " + requests + " requests, " + requests + " sends (0 resends), 0 timeouts; "),
      std::string::npos)
      << Log();
  EXPECT_NE(Log().find(" 0 ignored, 0 with a bad CRC\r\n"), std::string::npos) << Log();

  // The progress timer shows the engine's figures.
  int32_t position = -1, range = -1;
  m_pDlg->Engine().GetProgress(&position, &range);
  PumpUntil([&] { return Ctrl<wxGauge>(IDC_PROGRESS)->GetValue() == position; }, 5000);
  EXPECT_EQ(Ctrl<wxGauge>(IDC_PROGRESS)->GetRange(), range);
  EXPECT_EQ(Ctrl<wxGauge>(IDC_PROGRESS)->GetValue(), position);

  Click(IDC_START);
  EXPECT_TRUE(LogEndsWith(" CRC\r\n\nCommand issued to run application\r\n")) << Log();
  // The commands stay off until the run request is out, then come back as they were.
  EXPECT_EQ(Buttons(), "C");
  EXPECT_TRUE(PumpUntil([this] { return Buttons() == "oLEVSCPB"; }, 3000)) << Buttons();

  Click(IDC_CONNECT);
  EXPECT_TRUE(LogEndsWith("application\r\nDevice disconnected\r\n")) << Log();
  EXPECT_FALSE(m_pDlg->IsConnected());
  EXPECT_EQ(Buttons(), "C");
  EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel(), "Connect");
  // The setting inputs stay as the version reply left them.
  EXPECT_FALSE(Ctrl<wxWindow>(IDC_VID)->IsThisEnabled());
}

TEST_F(CLoaderDlgBoardTest, UsbSingleStepsRestoreTheButtonsTheirRepliesGive) {
  StartHidBoard();
  ConnectAndWaitForVersion();
  LoadSample();
  const struct {
    int button;
    const char* lastEntry;
    const char* buttonsAfter;
  } STEPS[] = {
      {IDC_ERASE, "Flash Erased\r\n", "oLECPB"},
      {IDC_PROGRAM_ONLY, "Programming completed\r\n", "oLEVSCPB"},
      {IDC_VERIFY, "Verification successfull\r\n", "oLEVSCPB"},
      // A version reply while connected only turns its own three back on.
      {IDC_BOOTLOADER_VER, "Bootloader Firmware Version: 2.0\r\n", "LECB"},
  };
  for (const auto& step : STEPS) {
    SCOPED_TRACE(step.lastEntry);
    RunUntilLogEnds(step.button, step.lastEntry);
    EXPECT_EQ(Buttons(), step.buttonsAfter);
  }
  EXPECT_EQ(Log().find("Device connected", 1), std::string::npos) << "the log was cleared again";
}

TEST_F(CLoaderDlgBoardTest, UsbVerifyFailureEndsTheRunLikeASuccess) {
  StartHidBoard({"--corrupt-flash", "1D000010"});
  ConnectAndWaitForVersion();
  LoadSample();
  RunUntilLogEnds(IDC_PROGRAM, "Verification failed\r\n");
  EXPECT_NE(Log().find("Programming completed\r\nVerification failed\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(m_pDlg->IsFullRun());
  EXPECT_EQ(Buttons(), "oLEVSCPB");
}

TEST_F(CLoaderDlgBoardTest, UsbSilentBoardTimesOutAndStaysDisconnected) {
  StartHidBoard({"--silent"});
  Click(IDC_CONNECT);
  // 30 sends 200 ms apart.
  ASSERT_TRUE(PumpUntil([this] { return Log().find("No Response") != std::string::npos; }, 30000)) << Log();
  EXPECT_EQ(Log(), "Please reset device and invoke bootloader\r\nNo Response from the device. Operation failed\r\n");
  EXPECT_FALSE(m_pDlg->IsConnected());
  EXPECT_EQ(Buttons(), "C");
  EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel(), "Connect");
  // The link is still open; Connect again reopens it.
  EXPECT_TRUE(m_pDlg->Engine().IsLinkOpen(LINK_USB));
  Click(IDC_CONNECT);
  EXPECT_TRUE(m_pDlg->Engine().IsLinkOpen(LINK_USB));
  EXPECT_TRUE(m_messages.m_messages.empty());
}

TEST_F(CLoaderDlgBoardTest, UsbDeviceRemovalWhileConnectedDisconnects) {
  StartHidBoard();
  ConnectAndWaitForVersion();
  LoadSample();
  Click(IDC_PROGRAM);  // a run under way when the board goes
  std::filesystem::remove(NodePath());
  ASSERT_TRUE(PumpUntil([this] { return !m_pDlg->IsConnected(); })) << Log();
  EXPECT_NE(Log().find("Device disconnected\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(m_pDlg->IsFullRun());
  PumpFor(200);
  EXPECT_EQ(Buttons(), "C");
}

TEST_F(CLoaderDlgBoardTest, UsbIdsAreNormalisedWhenTheDeviceIsNotFound) {
  StartHidBoard();
  const struct {
    const char* vid;
    const char* pid;
    const char* shownVid;
    const char* shownPid;
  } CASES[] = {
      {"4d8", "0x0003d", "0x4D8", "0x3D"},
      {"  0X4d8zz", "003D", "0x4D8", "0x3D"},
      {"xyz", "", "0x0", "0x0"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.vid);
    m_messages.m_messages.clear();
    SetText(IDC_VID, c.vid);
    SetText(IDC_PID, c.pid);
    Click(IDC_CONNECT);
    EXPECT_EQ(Text(IDC_VID), c.shownVid);
    EXPECT_EQ(Text(IDC_PID), c.shownPid);
    ASSERT_EQ(m_messages.m_messages.size(), 1u);
    EXPECT_NE(m_messages.m_messages[0].strText.find("not found"), std::string::npos)
        << m_messages.m_messages[0].strText;
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Buttons(), "C");
    EXPECT_FALSE(Peer(m_pDlg->Engine()).IsWorkerRunning());
  }
}

TEST_F(CLoaderDlgBoardTest, UdpFullRunOverLoopback) {
  m_pBoard = std::make_unique<CBoardSim>();
  ASSERT_TRUE(m_pBoard->StartWith({"--udp", "127.0.0.1:0"}));
  const std::string where = m_pBoard->Word(1);  // 127.0.0.1:PORT
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << m_pBoard->Banner();
  const unsigned long port = std::stoul(where.substr(where.find(':') + 1));

  // A loopback address and the port (typed above 65535: its low 16 bits
  // count), set before the link is chosen and long before Connect.
  SetText(IDC_IP_ADDRESS, "127.0.0.1");
  SetText(IDC_UDP_PORT, wxString::Format("%lu", port + 65536));
  Click(IDC_ETHERNET_ENABLE);
  ASSERT_EQ(m_pDlg->SelectedLink(), LINK_ETHERNET);
  ASSERT_EQ(m_pDlg->IpAddress(), 0x7F000001u);
  ASSERT_EQ(m_pDlg->UdpPort(), port + 65536);

  ConnectAndWaitForVersion();
  LoadSample();
  RunUntilLogEnds(IDC_PROGRAM, "Verification successfull\r\n");
  EXPECT_EQ(Buttons(), "oLEVSCPB");
  Click(IDC_CONNECT);
  EXPECT_FALSE(m_pDlg->Engine().IsLinkOpen(LINK_ETHERNET));
}
