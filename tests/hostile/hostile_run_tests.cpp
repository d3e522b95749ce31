// Production runs pushed towards lost data or a false success by the way
// they end or by where their output goes: a parent killed while its boards
// erase, a report that cannot be written, a report FIFO, a closed output
// pipe and a second Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/hex_writer.h"
#include "tests/support/loader_run.h"
#include "tests/support/python_board.h"

namespace {

namespace fs = std::filesystem;


std::string SmallImage(const CScratchDir& dir) {
  CHexWriter writer;
  writer.Linear(0x9D00);
  for (uint16_t at = 0; at < 0x400; at += 16) writer.Data(at, std::vector<uint8_t>(16, static_cast<uint8_t>(at >> 4)));
  writer.End();
  const std::string path = dir.File("fw.hex");
  writer.Save(path);
  return path;
}

/// The state letter of process `pid` ('Z' a zombie), 0 when it is gone.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

/// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// The parent of a two-board run is killed while both boards erase: its
// children must go with it, or an orphan's erase resend would wipe a board
// that a later run has programmed.
TEST(HostileRun, ChildrenDieWithTheirKilledParent) {
  CScratchDir dir;
  const std::string image = SmallImage(dir);
  CPythonBoard a;
  CPythonBoard b;
  ASSERT_TRUE(a.Start({"--erase-ms", "4000", "--log-requests"}));
  ASSERT_TRUE(b.Start({"--erase-ms", "4000", "--log-requests"}));
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, Concat(Concat({"--json"}, a.Link()), Concat(b.Link(), {"program", image}))));
  ASSERT_TRUE(a.WaitForLine("request erase", 20000));
  ASSERT_TRUE(b.WaitForLine("request erase", 20000));
  const std::vector<pid_t> children = ChildrenOf(loader.Pid());
  ASSERT_EQ(children.size(), 2u);
  loader.Signal(SIGKILL);
  loader.Wait(LOADER_RUN_LIMIT_MS);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const pid_t child : children) {
    const char state = ProcessState(child);
    EXPECT_TRUE(state == 0 || state == 'Z') << "child " << child << " still runs (state " << state << ")";
    if (state != 0 && state != 'Z') kill(child, SIGKILL);
  }
  a.Stop();
  b.Stop();
}

}  // namespace
