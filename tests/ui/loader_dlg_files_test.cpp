// Files from outside the dialog: the HEX file named on the command line and
// files dropped onto the dialog, also while a full run reads the file.
#include <wx/dnd.h>

#include <filesystem>
#include <fstream>

#include "loader_dlg_fixture.h"
#include "tests/support/engine_peer.h"

namespace {

constexpr const char* CONNECTED_LOG = "Device connected\r\nBootloader Firmware Version: 2.0\r\n";

/// A copy of small.hex under `name` in `dir`.
std::string CopyOfSample(const CScratchDir& dir, const std::string& name) {
  const std::string path = dir.Path() + "/" + name;
  std::filesystem::copy_file(UiTestData("small.hex"), path);
  return path;
}

}  // namespace

class CLoaderDlgFilesTest : public CLoaderDlgBoardFixture {
 protected:
  bool Drop(std::initializer_list<std::string> paths) {
    wxArrayString files;
    for (const std::string& p : paths) files.Add(wxString::FromUTF8(p));
    return m_pDlg->DropHexFiles(files);
  }
  /// What the pointer shows while a file is dragged over the log.
  wxDragResult DragOverLog() const {
    wxDropTarget* target = m_pDlg->FindWindow(IDC_LOG)->GetDropTarget();
    return target ? target->OnDragOver(10, 10, wxDragCopy) : wxDragError;
  }
  std::string LoadedPath() { return Peer(m_pDlg->Engine()).HexImage().Path(); }

  CScratchDir m_dir;
  CMessageRecorder m_messages;
};

TEST_F(CLoaderDlgFilesTest, StartupFileLoadsOnceRightAfterTheVersionReply) {
  const std::string missing = m_dir.Path() + "/missing.hex";
  const struct {
    std::string file;
    std::string logAfterVersion;
    const char* buttons;
  } CASES[] = {
      {UiTestData("small.hex"), "Hex file loaded successfully\r\n", "oLECPB"},
      {missing, "Hex file loading failed\r\ncannot open " + missing + ": No such file or directory\r\n", "LECB"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.file);
    TearDown();
    SetUp();
    m_pDlg->SetStartupHexFile(wxString::FromUTF8(c.file));
    EXPECT_EQ(Log(), "");  // nothing happens before the board answers
    Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
    EXPECT_EQ(Log(), CONNECTED_LOG + c.logAfterVersion);
    EXPECT_EQ(Buttons(), c.buttons);
    // A later version reply (Bootloader Ver, a reconnect) loads nothing again.
    Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
    EXPECT_EQ(Log(), CONNECTED_LOG + c.logAfterVersion + "Bootloader Firmware Version: 2.0\r\n");
  }
}

TEST_F(CLoaderDlgFilesTest, StartupFileOverTheBoardBeforeAFullRun) {
  StartHidBoard();
  m_pDlg->SetStartupHexFile(wxString::FromUTF8(UiTestData("small.hex")));
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  EXPECT_EQ(Log(), std::string(CONNECTED_LOG) + "Hex file loaded successfully\r\n");
  Click(IDC_PROGRAM);
  ASSERT_TRUE(PumpUntil([this] { return LogEndsWith("Verification successfull\r\n"); })) << Log();
  EXPECT_TRUE(m_messages.m_messages.empty());
}

TEST_F(CLoaderDlgFilesTest, DropLoadsOnlyWhileLoadHexFileIsEnabled) {
  const std::string upper = CopyOfSample(m_dir, "FW.HEX");
  // Disconnected: Load Hex File is off, so is the drop; nothing changes.
  EXPECT_EQ(DragOverLog(), wxDragNone);
  EXPECT_FALSE(Drop({upper}));
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(LoadedPath(), "");
  EXPECT_EQ(Buttons(), "C");

  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
  m_pDlg->ClearLog();
  EXPECT_EQ(DragOverLog(), wxDragCopy);
  // Not one firmware file: refused without a word.
  const std::string text = m_dir.Path() + "/notes.txt";
  std::ofstream(text) << "not firmware\n";
  EXPECT_FALSE(Drop({text}));
  EXPECT_FALSE(Drop({upper, UiTestData("small.hex")}));
  EXPECT_FALSE(Drop({}));
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(LoadedPath(), "");

  // One .hex file, whatever its case, loads as Load Hex File would.
  const std::string missing = m_dir.Path() + "/gone.hex";
  EXPECT_TRUE(Drop({missing}));
  EXPECT_EQ(Log(), "Hex file loading failed\r\ncannot open " + missing + ": No such file or directory\r\n");
  EXPECT_EQ(Buttons(), "LECB");
  m_pDlg->ClearLog();
  EXPECT_TRUE(Drop({upper}));
  EXPECT_EQ(Log(), "Hex file loaded successfully\r\n");
  EXPECT_EQ(LoadedPath(), upper);
  EXPECT_EQ(Buttons(), "oLECPB");
  // Every format the command line reads, told from the content.
  for (const std::string& file : {UiTestData("../../data/mips/fw.elf"), CopyOfSample(m_dir, "fw.bin")}) {
    m_pDlg->ClearLog();
    EXPECT_TRUE(Drop({file}));
    EXPECT_EQ(Log(), "Hex file loaded successfully\r\n");
    EXPECT_EQ(LoadedPath(), file);
  }
}

TEST_F(CLoaderDlgFilesTest, DropDuringAFullRunIsRefusedAndTheRunEndsVerified) {
  StartHidBoard();
  Click(IDC_CONNECT);
  ASSERT_TRUE(PumpUntil([this] { return m_pDlg->IsConnected(); })) << Log();
  AnswerFilePrompt(UiTestData("small.hex"));
  Click(IDC_LOAD_HEX);
  const std::string other = CopyOfSample(m_dir, "other.hex");

  Click(IDC_PROGRAM);
  int dropsDuringRun = 0;
  const bool done = PumpUntil([&] {
    if (m_pDlg->IsFullRun()) {
      ++dropsDuringRun;
      EXPECT_EQ(DragOverLog(), wxDragNone);
      EXPECT_FALSE(Drop({other}));
    }
    return LogEndsWith("Verification successfull\r\n");
  });
  ASSERT_TRUE(done) << Log();
  EXPECT_GT(dropsDuringRun, 0);
  EXPECT_EQ(Log(), std::string(CONNECTED_LOG) +
                       "Hex file loaded successfully\r\nFlash Erased\r\nProgramming completed\r\n"
                       "Verification successfull\r\n");
  EXPECT_EQ(LoadedPath(), UiTestData("small.hex"));

  // The run is over: a drop is taken again.
  EXPECT_TRUE(Drop({other}));
  EXPECT_TRUE(LogEndsWith("successfull\r\nHex file loaded successfully\r\n")) << Log();
  EXPECT_EQ(LoadedPath(), other);
}
