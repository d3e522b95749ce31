// The dialog under a user who presses every enabled button at random
// moments while full runs go on against board-sim over a fake hidraw tree,
// and a board that is unplugged at random points.
#include <wx/button.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "loader_dlg_fixture.h"
#include "tests/support/engine_peer.h"

namespace {

/// The eight buttons a user can press, with their letters of Buttons().
const struct {
  int id;
  char letter;
} PRESSABLE[] = {{IDC_PROGRAM_ONLY, 'o'}, {IDC_LOAD_HEX, 'L'}, {IDC_ERASE, 'E'},   {IDC_VERIFY, 'V'},
                 {IDC_START, 'S'},        {IDC_CONNECT, 'C'},  {IDC_PROGRAM, 'P'}, {IDC_BOOTLOADER_VER, 'B'}};

/// Buttons whose press arms a request at once.
bool ArmsRequest(int id) {
  return id == IDC_PROGRAM_ONLY || id == IDC_ERASE || id == IDC_VERIFY || id == IDC_START || id == IDC_PROGRAM ||
         id == IDC_BOOTLOADER_VER;
}

/// The buttons after a full run's verify reply, whatever came before it.
constexpr const char* AFTER_FULL_RUN = "oLEVSCPB";
constexpr int PRESSES_PER_RUN = 60;
/// The longest request budget (erase: 3 sends 5 s apart) and some room.
constexpr int SETTLE_TIMEOUT_MS = 20000;
/// How long an armed request may wait for its first send: far beyond one
/// pass of the worker.
constexpr int UNSENT_LIMIT_MS = 2000;

struct CStressCase {
  uint32_t nSeed;
  bool bUnplug;  ///< the board's node goes away at a random press
};

}  // namespace

class CLoaderDlgStressFixture : public CLoaderDlgBoardFixture {
 protected:
  bool CommandButtonEnabled() const { return Buttons().find_first_not_of('C') != std::string::npos; }

  /// Reports a broken rule once per kind, with what led to it; later
  /// breaks of the same kind are only counted.
  void Violation(const std::string& kind, const std::string& detail) {
    if (m_violations[kind]++ == 0)
      ADD_FAILURE() << kind << " (" << m_strWhere << "): " << detail << "\nlog:\n" << Log();
  }

  /// The rules that hold between any two events.
  void CheckInvariants() {
    CLoaderEngine& engine = m_pDlg->Engine();
    const std::string buttons = Buttons();
    if (buttons.find('C') == std::string::npos) Violation("Connect/Disconnect unavailable", buttons);
    // Requests still to be sent: nothing may arm another one now.
    if (Peer(engine).RetriesLeft() > 0 && CommandButtonEnabled())
      Violation("command button enabled while a request is armed",
                "command " + std::to_string(Peer(engine).LastCommand()) + ", buttons " + buttons);
    // The worker sends a fresh request on its next pass (a link read waits
    // at most 100 ms); one that sits unsent means stale resend state.
    const bool unsent = Peer(engine).IsWorkerRunning() && Peer(engine).RetriesLeft() > 0 &&
                        Peer(engine).RetriesLeft() == Peer(engine).RetryBudget();
    if (!unsent || !m_unsentSince || Peer(engine).FramesSent() != m_nUnsentFrames) {
      m_unsentSince.reset();
      if (unsent) m_unsentSince = std::chrono::steady_clock::now();
      m_nUnsentFrames = Peer(engine).FramesSent();
    } else if (std::chrono::steady_clock::now() - *m_unsentSince > std::chrono::milliseconds(UNSENT_LIMIT_MS)) {
      Violation("armed request not sent", "command " + std::to_string(Peer(engine).LastCommand()));
    }
    if (m_pDlg->IsFullRun() && CommandButtonEnabled()) Violation("command button enabled in a full run", buttons);
    if (!m_pDlg->IsConnected() && CommandButtonEnabled())
      Violation("command button enabled while not connected", buttons);
    const wxString label = Ctrl<wxButton>(IDC_CONNECT)->GetLabel();
    if (label != (m_pDlg->IsConnected() ? "Disconnect" : "Connect"))
      Violation("Connect label disagrees with the state", label.utf8_string());
    if (m_pDlg->IsConnected() && !(Peer(engine).IsWorkerRunning() && engine.IsLinkOpen(LINK_USB)))
      Violation("connected without a worker or an open link",
                std::string("worker ") + (Peer(engine).IsWorkerRunning() ? "on" : "off") + ", link " +
                    (engine.IsLinkOpen(LINK_USB) ? "open" : "closed"));
  }

  /// Pumps events for `ms`, checking the rules on every pass.
  void PumpChecking(int ms) {
    PumpUntil(
        [this] {
          CheckInvariants();
          return false;
        },
        ms);
  }

  /// Presses an enabled button as the user would, then checks that a
  /// request it armed left no command button to arm a second one.
  void Press(int id, char letter) {
    m_strWhere = std::string("seed ") + std::to_string(m_nSeed) + ", press " + letter;
    if (id == IDC_LOAD_HEX) {
      // Mostly the good file; now and then a refused one or a cancelled prompt.
      static const char* const FILES[] = {"small.hex", "small.hex", "small.hex", "bad_checksum.hex", ""};
      const std::string name = FILES[std::uniform_int_distribution<size_t>(0, 4)(m_rng)];
      AnswerFilePrompt(name.empty() ? "" : UiTestData(name));
    }
    Click(id);
    if (ArmsRequest(id) && CommandButtonEnabled())
      Violation(std::string("press of ") + letter + " armed a request and left command buttons enabled",
                "command " + std::to_string(Peer(m_pDlg->Engine()).LastCommand()) + ", buttons " + Buttons());
    CheckInvariants();
  }

  /// One random press among the enabled buttons; Connect/Disconnect is rare,
  /// or it would cut nearly every run short.
  void PressSomething() {
    std::vector<std::pair<int, char>> enabled;
    for (const auto& b : PRESSABLE)
      if (m_pDlg->FindWindow(b.id)->IsThisEnabled() && b.id != IDC_CONNECT) enabled.emplace_back(b.id, b.letter);
    if (std::uniform_int_distribution<int>(0, 24)(m_rng) == 0) return Press(IDC_CONNECT, 'C');
    if (enabled.empty()) return;
    const auto& [id, letter] = enabled[std::uniform_int_distribution<size_t>(0, enabled.size() - 1)(m_rng)];
    Press(id, letter);
  }

  /// Waits until no request is outstanding: none armed, no run, and a
  /// connected dialog offers its commands again.
  void Settle() {
    m_strWhere = "settling, seed " + std::to_string(m_nSeed);
    const bool settled = PumpUntil(
        [this] {
          CheckInvariants();
          return (Peer(m_pDlg->Engine()).RetriesLeft() == 0 || !Peer(m_pDlg->Engine()).IsWorkerRunning()) &&
                 !m_pDlg->IsFullRun() && (!m_pDlg->IsConnected() || CommandButtonEnabled());
        },
        SETTLE_TIMEOUT_MS);
    EXPECT_TRUE(settled) << "buttons " << Buttons() << ", log:\n" << Log();
    PumpChecking(300);  // replies and notices still on their way
  }

  CMessageRecorder m_messages;  // "not found" after an unplug is shown here, not on screen
  std::mt19937 m_rng;
  std::map<std::string, int> m_violations;
  std::string m_strWhere = "start";
  uint32_t m_nSeed = 0;
  // An armed request none of whose sends has gone out yet: since when.
  std::optional<std::chrono::steady_clock::time_point> m_unsentSince;
  uint32_t m_nUnsentFrames = 0;
};

class CLoaderDlgStressTest : public CLoaderDlgStressFixture, public testing::WithParamInterface<CStressCase> {};
using CLoaderDlgRaceTest = CLoaderDlgStressFixture;

TEST_P(CLoaderDlgStressTest, RandomPressesDuringFullRunsKeepOneRequestAtATime) {
  const CStressCase& c = GetParam();
  m_nSeed = c.nSeed;
  m_rng.seed(c.nSeed);
  StartHidBoard();
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  Press(IDC_PROGRAM, 'P');

  const int unplugAt = c.bUnplug ? std::uniform_int_distribution<int>(0, PRESSES_PER_RUN - 1)(m_rng) : -1;
  bool connectedAtUnplug = false;
  size_t logAtUnplug = 0;
  for (int i = 0; i < PRESSES_PER_RUN; ++i) {
    PumpChecking(std::uniform_int_distribution<int>(0, 40)(m_rng));
    if (i == unplugAt) {
      connectedAtUnplug = m_pDlg->IsConnected();
      logAtUnplug = Log().size();
      ASSERT_TRUE(std::filesystem::remove(NodePath()));
      continue;
    }
    // A fresh full run now and then, whenever the user can start one.
    if (m_pDlg->FindWindow(IDC_PROGRAM)->IsThisEnabled() && std::uniform_int_distribution<int>(0, 4)(m_rng) == 0)
      Press(IDC_PROGRAM, 'P');
    else
      PressSomething();
  }
  Settle();
  m_strWhere = "end state, seed " + std::to_string(c.nSeed);
  CheckInvariants();
  EXPECT_TRUE(m_pDlg->FindWindow(IDC_CONNECT)->IsThisEnabled());
  EXPECT_FALSE(m_pDlg->IsFullRun());

  if (c.bUnplug) {
    // Whatever was going on, the board is gone: only Connect remains.
    EXPECT_FALSE(m_pDlg->IsConnected()) << Log();
    EXPECT_EQ(Buttons(), "C") << Log();
    EXPECT_FALSE(Peer(m_pDlg->Engine()).IsWorkerRunning());
    if (connectedAtUnplug) {
      EXPECT_NE(Log().find("Device disconnected\r\n", logAtUnplug), std::string::npos) << Log();
    }
    return;
  }

  // The board is still there: a full run after the storm goes through.
  m_strWhere = "final run, seed " + std::to_string(c.nSeed);
  if (!m_pDlg->IsConnected()) {
    Click(IDC_CONNECT);
    ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  }
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  Press(IDC_PROGRAM, 'P');
  ASSERT_TRUE(PumpUntil([this] {
    CheckInvariants();
    return LogEndsWith("Verification successfull\r\n");
  })) << Log();
  EXPECT_EQ(Buttons(), AFTER_FULL_RUN);
  PumpChecking(200);
  EXPECT_EQ(Buttons(), AFTER_FULL_RUN);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CLoaderDlgStressTest,
                         testing::Values(CStressCase{1, false}, CStressCase{2, false}, CStressCase{3, false},
                                         CStressCase{4, false}, CStressCase{5, true}, CStressCase{6, true},
                                         CStressCase{7, true}, CStressCase{8, true}),
                         [](const testing::TestParamInfo<CStressCase>& info) {
                           return "Seed" + std::to_string(info.param.nSeed) + (info.param.bUnplug ? "Unplug" : "");
                         });

// Minimal reproducers of what the random presses run into.

TEST_F(CLoaderDlgRaceTest, StartKeepsTheCommandsOffWhileItsRequestIsArmed) {
  StartHidBoard();
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  Click(IDC_PROGRAM);
  ASSERT_TRUE(PumpUntil([this] { return LogEndsWith("Verification successfull\r\n"); })) << Log();
  Click(IDC_START);
  // Otherwise Erase, pressed now, replaces the run request before it is sent.
  EXPECT_EQ(Buttons(), "C") << "command " << int(Peer(m_pDlg->Engine()).LastCommand());
  EXPECT_TRUE(PumpUntil([this] { return Buttons() == AFTER_FULL_RUN; }, 5000)) << Buttons();
}

TEST_F(CLoaderDlgRaceTest, ReconnectAfterDisconnectMidEraseSendsAtOnce) {
  // The erase reply is held back, so the disconnect finds the erase awaiting it.
  StartHidBoard({"--erase-ms", "2000"});
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  uint32_t frames = Peer(m_pDlg->Engine()).FramesSent();
  Click(IDC_PROGRAM);
  ASSERT_TRUE(PumpUntil([&] { return Peer(m_pDlg->Engine()).FramesSent() > frames; }));
  Click(IDC_CONNECT);  // Disconnect
  frames = Peer(m_pDlg->Engine()).FramesSent();
  Click(IDC_CONNECT);
  // The erase's 5 s resend deadline must not hold the version request back.
  EXPECT_TRUE(PumpUntil([&] { return Peer(m_pDlg->Engine()).FramesSent() > frames; }, UNSENT_LIMIT_MS))
      << "no version request sent";
  EXPECT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
}

TEST_F(CLoaderDlgRaceTest, VersionReplyQueuedBeforeDisconnectDoesNotReconnect) {
  StartHidBoard();
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  Click(IDC_BOOTLOADER_VER);
  // The reply is in the dialog's queue, not yet handled, when Disconnect is pressed.
  for (int i = 0; i < 2000 && Peer(m_pDlg->Engine()).RetriesLeft() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Click(IDC_CONNECT);
  PumpUntil([this] { return !m_pDlg->IsConnected() && !Peer(m_pDlg->Engine()).IsWorkerRunning(); }, 5000);
  PumpFor(200);  // and nothing comes back after it
  EXPECT_FALSE(m_pDlg->IsConnected());
  EXPECT_FALSE(Peer(m_pDlg->Engine()).IsWorkerRunning());
  EXPECT_EQ(Buttons(), "C");
  EXPECT_EQ(Ctrl<wxButton>(IDC_CONNECT)->GetLabel().utf8_string(), "Connect");
  EXPECT_TRUE(LogEndsWith("Device disconnected\r\n")) << Log();
}
