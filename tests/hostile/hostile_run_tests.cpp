// Production runs pushed towards lost data or a false success by the way
// they end or by where their output goes: a parent killed while its boards
// erase, a report that cannot be written, a report FIFO, a closed output
// pipe and a second Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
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

std::string ReadText(const std::string& path) {
  return std::string(std::istreambuf_iterator<char>(std::ifstream(path, std::ios::binary).rdbuf()), {});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A FIFO as the report: with no reader the run is refused at once (an open
// that waited would block every stop), and nothing reaches the board; with a
// reader, the report is opened once, so the reader sees the line and not an
// early end of its input.
TEST(HostileRun, AReportFifoIsOpenedOnceAndNeverWaitedFor) {
  CScratchDir dir;
  const std::string image = SmallImage(dir);
  const std::string fifo = dir.File("report.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    CPythonBoard board;
    ASSERT_TRUE(board.Start());
    const CLoaderRun run = RunLoader(Concat(board.Link(), {"--json", "--report", fifo, "program", image}));
    board.Stop();
    EXPECT_EQ(run.nStatus, 2) << run.strOut << run.strErr;
    EXPECT_TRUE(Contains(run.LastOutLine(), "a FIFO that no one reads")) << run.LastOutLine();
    EXPECT_EQ(board.Count("erase"), 0);
  }
  std::string got;
  std::thread reader([&] { got = ReadText(fifo); });  // until the writer's close
  CPythonBoard board;
  ASSERT_TRUE(board.Start());
  const CLoaderRun run = RunLoader(Concat(board.Link(), {"--report", fifo, "program", image}));
  board.Stop();
  if (run.nStatus == 2) {
    // The reader's open had not happened yet: let it end.
    std::ofstream(fifo) << "";
  }
  reader.join();
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  EXPECT_TRUE(Contains(got, R"("result":"success")")) << got;
}

// A report on a disk that is full (a file size limit plays it: room for
// part of a line, then none): the line is written whole or not at all, and
// a lost line fails a run whose board succeeded, saying so.
TEST(HostileRun, AReportLineIsWrittenWholeOrNotAtAllAndALostOneFailsTheRun) {
  CScratchDir dir;
  const std::string image = SmallImage(dir);
  const std::string report = dir.File("report.jsonl");
  // Longer than the HEX file, whose private copy the limit must let through.
  const std::string earlier =
      R"({"time":"2025-01-31T08:15:02.250Z","result":"success","message":")" + std::string(4000, 'x') + "\"}\n";
  std::ofstream(report, std::ios::binary) << earlier;
  // A limit the size of a file makes the write beyond it come up short,
  // and SIGXFSZ (ignored here, and so in the loader) would otherwise end it.
  signal(SIGXFSZ, SIG_IGN);
  for (const size_t room : {size_t{40}, size_t{0}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    CPythonBoard board;
    ASSERT_TRUE(board.Start());
    const CLoaderRun run =
        RunProgram(Concat({"/usr/bin/prlimit", "--fsize=" + std::to_string(earlier.size() + room), LOADER_CLI_PATH},
                          Concat(board.Link(), {"--json", "--report", report, "program", image})));
    board.Stop();
    EXPECT_EQ(run.nStatus, 2) << run.strOut << run.strErr;
    const std::string result = run.LastOutLine();
    EXPECT_TRUE(Contains(result, R"("outcome":"report_lost","exit":2,"verified":true)")) << result;
    EXPECT_TRUE(Contains(result, R"("report":"--report: 1 of 1 line not written: cannot write )")) << result;
    EXPECT_EQ(ReadText(report), earlier);
  }
  signal(SIGXFSZ, SIG_DFL);
  // With room again, the next line follows the earlier one whole.
  CPythonBoard board;
  ASSERT_TRUE(board.Start());
  const CLoaderRun run = RunLoader(Concat(board.Link(), {"--json", "--report", report, "program", image}));
  board.Stop();
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  EXPECT_TRUE(Contains(run.LastOutLine(), R"("report":"written")")) << run.LastOutLine();
  const std::vector<std::string> lines = SplitLines(ReadText(report));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
}

/// The private folders of runs in `temp`.
std::vector<std::string> PrivateFolders(const std::string& temp) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error))
    if (entry.path().filename().string().rfind("loader-", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// The private copy of the HEX file is the user's alone, and goes however
// the run ends: a closed output pipe (`| head`), a second Ctrl-C; what a
// killed run left is removed by the next run.
TEST(HostileRun, ThePrivateCopyIsLeftBehindByNoEnding) {
  CScratchDir dir;
  const std::string image = SmallImage(dir);
  const std::string temp = dir.File("tmp");
  fs::create_directory(temp);
  const std::vector<std::string> environment = {"TMPDIR=" + temp};
  {
    SCOPED_TRACE("closed output pipe");
    CPythonBoard board;
    ASSERT_TRUE(board.Start({"--write-ms", "20"}));
    const std::string command = std::string(LOADER_CLI_PATH) + " --udp " + board.Endpoint() + " --report " +
                                dir.File("r.jsonl") + " --json program " + image + " | head -n 1";
    const CLoaderRun run = RunProgram({"/bin/sh", "-c", command}, environment);
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_LT(board.Count("program"), 6);  // it ended early, by the pipe
    EXPECT_EQ(PrivateFolders(temp), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("second Ctrl-C");
    CPythonBoard board;
    ASSERT_TRUE(board.Start({"--erase-ms", "3000", "--log-requests"}));
    CChildProcess loader;
    ASSERT_TRUE(
        StartLoader(loader, Concat(board.Link(), {"--report", dir.File("r.jsonl"), "program", image}), environment));
    ASSERT_TRUE(board.WaitForLine("request erase", 20000));
    const std::vector<std::string> folders = PrivateFolders(temp);
    ASSERT_EQ(folders.size(), 1u);
    struct stat status {};
    ASSERT_EQ(stat(folders[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folders[0] + "/fw.hex").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Its board's loader is held, so that the first Ctrl-C cannot end the
    // run by itself and the second one must.
    const std::vector<pid_t> children = ChildrenOf(loader.Pid());
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGSTOP);
    loader.Signal(SIGINT);
    // Two signals sent at once would merge into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    loader.Signal(SIGINT);
    loader.Wait(LOADER_RUN_LIMIT_MS);
    board.Stop();
    EXPECT_TRUE(Contains(loader.Err(), "stopped at once by a second interrupt")) << loader.Err();
    EXPECT_EQ(PrivateFolders(temp), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a killed run's folder");
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string stale = temp + "/loader-" + std::to_string(gone) + "-0badf00d";
    const std::string alive = temp + "/loader-" + std::to_string(getpid()) + "-0000beef";
    fs::create_directory(stale);
    fs::create_directory(alive);
    std::ofstream(stale + "/fw.hex") << ":00000001FF\n";
    CPythonBoard board;
    ASSERT_TRUE(board.Start());
    const CLoaderRun run =
        RunLoader(Concat(board.Link(), {"--report", dir.File("r.jsonl"), "program", image}), environment);
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(PrivateFolders(temp), std::vector<std::string>{alive});  // its owner still runs
  }
  {
    SCOPED_TRACE("no temporary folder");
    CPythonBoard board;
    ASSERT_TRUE(board.Start());
    const CLoaderRun run = RunLoader(Concat(board.Link(), {"--report", dir.File("r.jsonl"), "program", image}),
                                     {"TMPDIR=" + dir.File("missing")});
    board.Stop();
    EXPECT_EQ(run.nStatus, 2) << run.strErr;
    EXPECT_TRUE(Contains(run.strErr, "TMPDIR names " + dir.File("missing") + ", which is not a folder")) << run.strErr;
    EXPECT_FALSE(Contains(run.strErr, "Hex file loading failed")) << run.strErr;
  }
}

}  // namespace
