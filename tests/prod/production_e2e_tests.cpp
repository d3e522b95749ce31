// Production runs of `loader` as a program, against board emulators of an
// independent make (tests/support/python_board.py, over loopback UDP) and
// board-sim's fake hidraw devices: several boards at once, a silent board,
// --if-changed, --record-size, --skip-blank, --report, --watch, and bad
// command lines that must send nothing. Flash dumps are compared with
// srec_cat's reading of the same HEX file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "tests/core/hex_writer.h"
#include "tests/prod/flash_oracle.h"
#include "tests/support/board_sim.h"
#include "tests/support/loader_run.h"
#include "tests/support/python_board.h"

namespace {

// Exit statuses the runs are compared with, in line with the shell's habit for signals: a run
// stopped by a signal is expected to end with 128 plus its number (SIGINT 2 gives 130), and a
// refused file with 4. Those values stand as plain numbers in the tests that need them.
constexpr int EXIT_VERIFY_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LINK = 3;
constexpr int EXIT_NO_RESPONSE = 5;
/// Shrinks the budgets where a silent board is waited for on purpose.
const std::string FAST_TIMEOUTS = "0.05";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The temporary stream lives until the end of the full expression, so the buffer stays valid while
// the string is built from it. A file that cannot be opened gives an empty string, and it is then
// the caller's check of the content that fails.
std::string ReadText(const std::string& path) {
  return std::string(std::istreambuf_iterator<char>(std::ifstream(path, std::ios::binary).rdbuf()), {});
}

/// The table row of board `n` ("[n]    udp ...").
std::string TableRow(const CLoaderRun& run, int n) {
  // The two spaces after the bracket tell a table row from the other lines with the same mark,
  // such as "[2] No Response", which have one space. The rfind with position 0 matches at the
  // start of the line alone. Without a row the result is empty, so a check for its content fails.
  for (const std::string& line : run.OutLines())
    if (line.rfind("[" + std::to_string(n) + "]  ", 0) == 0) return line;
  return "";
}

// --- several boards ----------------------------------------------------------

TEST(SeveralBoards, BothAreProgrammedWithTheImageAndReported) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 8 * 1024, 1);
  CPythonBoard a;
  CPythonBoard b;
  // Each emulator gets its own dump file. Start comes before Link and Endpoint, since the test
  // learns from the running emulator where the loader has to send.
  ASSERT_TRUE(a.Start({}, dir.File("a.bin")));
  ASSERT_TRUE(b.Start({}, dir.File("b.bin")));
  const std::string report = dir.File("report.jsonl");
  // The order of the links on the command line is the numbering of the boards: a's link comes
  // first, so a is [1] in the table and board 1 in the report, and b is 2.
  const CLoaderRun run = RunLoader(Concat(Concat(a.Link(), b.Link()), {"--report", report, "program", image}));
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  // The oracle covers the whole window of 0x500000 bytes, with 0xFF wherever the file has no data.
  // The comparison therefore also fails when a board was written beyond the 8 KiB of the image.
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  EXPECT_TRUE(SameFlash(dir.File("a.bin"), oracle));
  EXPECT_TRUE(SameFlash(dir.File("b.bin"), oracle));
  EXPECT_TRUE(Contains(TableRow(run, 1), "udp " + a.Endpoint() + "  success")) << run.strOut;
  EXPECT_TRUE(Contains(TableRow(run, 2), "udp " + b.Endpoint() + "  success")) << run.strOut;
  EXPECT_TRUE(Contains(run.strErr, "[2] Verification successfull"));

  std::ifstream lines(report);
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) records.push_back(line);
  // An ASSERT rather than an EXPECT, because the loop below indexes records 0 and 1 and must not
  // run when one is absent.
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(records[i]);
    const std::string endpoint = i == 0 ? a.Endpoint() : b.Endpoint();
    // The time differs from run to run, so its form is checked and not its value. The ^ also fixes
    // "time" as the first key of the record.
    EXPECT_TRUE(
        std::regex_search(records[i], std::regex(R"re(^\{"time":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ")re")));
    // The piece ends right after the "crc" key: the order of the keys up to there is part of the
    // check, the CRC value is not. The record for i = 0 is expected to name board 1.
    EXPECT_TRUE(Contains(records[i], R"("command":"program","board":)" + std::to_string(i + 1) +
                                         R"(,"link":"udp","device":")" + endpoint + R"(","serial_number":"","file":")" +
                                         image + R"(","crc":)"));
    EXPECT_TRUE(Contains(records[i], R"("result":"success","exit":0,"verified":true,"message":"","duration_ms":)"));
  }
}

// Checks the stream in two parts: every line but the last must carry a board number, and the last
// one is the result of the whole run, without a number.
TEST(SeveralBoards, JsonEventsNameTheirBoard) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 2 * 1024, 2);
  CPythonBoard a;
  CPythonBoard b;
  ASSERT_TRUE(a.Start({}, dir.File("a.bin")));
  ASSERT_TRUE(b.Start({}, dir.File("b.bin")));
  const CLoaderRun run = RunLoader(Concat(Concat(a.Link(), b.Link()), {"--json", "program", image}));
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  const std::vector<std::string> lines = run.OutLines();
  ASSERT_FALSE(lines.empty());
  int results = 0;
  // The bound i + 1 < size leaves out the last line, which has a check of its own below. The
  // result lines counted here are those of the single boards, one for each.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^\{("event":"board",)?"board":[12],)"))) << lines[i];
    if (Contains(lines[i], R"("event":"result")")) ++results;
  }
  EXPECT_EQ(results, 2);
  // As a run of one board ends: with the step, the detail and the link's
  // counters (of both boards together).
  EXPECT_TRUE(Contains(lines.back(), R"({"event":"result","outcome":"success","exit":0,"verified":true,"message":"",)"
                                     R"("step":"","detail":"","link":{"requests":)"))
      << lines.back();
}

// Runs three boards of different behaviour in two orders. The first order expects 5 from the
// statuses 0, 5, 1, the second expects 1 from 1, 0, 5. A rule that took the largest status would
// fail the second order, and one that took the smallest failure would fail the first.
TEST(SeveralBoards, ASilentBoardFailsAloneAndTheFirstFailureGivesTheStatus) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 4 * 1024, 3);
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  // Boards in table order: a good one, a silent one (status 5), one whose
  // verify fails (status 1). The first failure in the table decides.
  struct COrder {
    // The kind of each board, in table order. A kind other than "good" is also the emulator's
    // option without its dashes, so a new kind here has to be an option that the emulator knows,
    // and needs a pattern of its own in the row check.
    std::vector<std::string> kinds;
    int nStatus;
  };
  for (const COrder& order : {COrder{{"good", "silent", "wrong-crc"}, EXIT_NO_RESPONSE},
                              COrder{{"wrong-crc", "good", "silent"}, EXIT_VERIFY_FAILED}}) {
    SCOPED_TRACE(order.kinds[0] + "," + order.kinds[1] + "," + order.kinds[2]);
    CPythonBoard boards[3];
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> options;
      if (order.kinds[i] != "good") options.push_back("--" + order.kinds[i]);
      ASSERT_TRUE(boards[i].Start(options, dir.File(order.kinds[i] + ".bin")));
      args = Concat(args, boards[i].Link());
    }
    // The shortened budgets apply to all three boards of the run, also to the good one, which must
    // still succeed with them.
    const CLoaderRun run = RunLoader(Concat(args, {"--timeout-scale", FAST_TIMEOUTS, "program", image}));
    for (CPythonBoard& board : boards) ASSERT_EQ(board.Stop(), 0);
    EXPECT_EQ(run.nStatus, order.nStatus) << run.strOut << run.strErr;
    for (int i = 0; i < 3; ++i) {
      const std::string row = TableRow(run, i + 1);
      // The table is padded with spaces, hence the " +" in the patterns. A board that succeeded
      // shows its CRC as four hex digits, and a failed one shows a dash in that place.
      const std::string want = order.kinds[i] == "good"     ? " success +0x[0-9A-F]{4} "
                               : order.kinds[i] == "silent" ? " no response +- "
                                                            : " verify failed +- ";
      EXPECT_TRUE(std::regex_search(row, std::regex(want))) << row;
    }
    EXPECT_TRUE(SameFlash(dir.File("good.bin"), oracle));
    EXPECT_TRUE(Contains(run.strOut, "No Response from the device. Operation failed\n"));
    EXPECT_TRUE(Contains(run.strOut, "1 of 3 boards succeeded"));
    // What failed and what to do stand below the table, in lines that fit 100 columns.
    const int silent =
        static_cast<int>(std::find(order.kinds.begin(), order.kinds.end(), "silent") - order.kinds.begin());
    // In this regular expression a dot does not match a line break, so the pattern demands that
    // the detail stands on the very next line and is indented by at least one space.
    EXPECT_TRUE(std::regex_search(
        run.strOut, std::regex("\\n\\[" + std::to_string(silent + 1) + "\\] No Response.*\\n +no answer from ")))
        << run.strOut;
    for (const std::string& line : run.OutLines()) EXPECT_LE(line.size(), 100u) << line;
  }
}

/// A fake hidraw tree that joins the trees of several board-sims, as a
/// bench with several boards plugged in looks, with a serial number each.
std::pair<std::string, std::string> JoinHidTrees(const CScratchDir& dir, const std::vector<CBoardSim*>& sims) {
  // Both roots lie under "all" in the test's folder, where AddHidNode puts its nodes too. The sims
  // have to be started before the call, because their own trees are read here.
  const std::string sysfs = dir.File("all/sys/class/hidraw");
  const std::string dev = dir.File("all/dev");
  std::filesystem::create_directories(sysfs);
  std::filesystem::create_directories(dev);
  for (size_t i = 0; i < sims.size(); ++i) {
    // Every sim calls its own device hidraw0, so the joined tree needs new names. Counting starts
    // at 3: sims[0] becomes hidraw3 with SN1, sims[1] becomes hidraw4 with SN2.
    const std::string name = "hidraw" + std::to_string(i + 3);
    const std::string device = sysfs + "/" + name + "/device";
    std::filesystem::create_directories(device);
    // The uevent file is copied line by line and the HID_UNIQ line alone is replaced, so the IDs
    // the loader selects by stay those of the sim. If a sim wrote no HID_UNIQ line, the copy would
    // have no serial number either.
    std::ifstream in(sims[i]->SysfsRoot() + "/hidraw0/device/uevent");
    std::ofstream out(device + "/uevent");
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("HID_UNIQ=", 0) == 0 ? "HID_UNIQ=SN" + std::to_string(i + 1) : line) << "\n";
    // The node is a link to the sim's own one, so a loader that opens hidraw3 in the joined tree
    // talks to that sim, while its messages show the path in the joined tree.
    std::filesystem::create_symlink(sims[i]->DevRoot() + "/hidraw0", dev + "/" + name);
  }
  return {sysfs, dev};
}

/// Two HID boards in one fake tree, hidraw3 (serial number SN1, its flash
/// dumped to one.bin) and hidraw4 (SN2, two.bin).
struct CTwoHidBoards {
  // A failed ASSERT leaves this function alone and not the test that called it. Callers therefore
  // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with empty roots.
  void Start(const CScratchDir& dir) {
    ASSERT_TRUE(one.Start(SimTransport::HID, {"--dump", dir.File("one.bin")}, oneTree));
    ASSERT_TRUE(two.Start(SimTransport::HID, {"--dump", dir.File("two.bin")}, twoTree));
    std::tie(sysfs, dev) = JoinHidTrees(dir, {&one, &two});
  }
  CBoardSim one;
  CBoardSim two;
  // Each sim needs a tree of its own: both name their device hidraw0 and would collide in a shared
  // one.
  CScratchDir oneTree;
  CScratchDir twoTree;
  std::string sysfs;
  std::string dev;
};

// Runs the loader with --all on a tree of two matching devices, then with a product ID that none
// of them has. The order of the nodes gives the numbers, so hidraw3 is expected as board 1.
TEST(SeveralBoards, AllTakesEveryUsbDeviceWithTheIds) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 2 * 1024, 4);
  CTwoHidBoards boards;
  ASSERT_NO_FATAL_FAILURE(boards.Start(dir));
  const std::string& sysfs = boards.sysfs;
  const std::string& dev = boards.dev;
  const std::string report = dir.File("report.jsonl");
  // The two root options turn the loader from the machine's real devices to the joined tree.
  // Without them --all would look for boards plugged into the machine that runs the tests.
  const CLoaderRun run = RunLoader({"--usb", "4D8:3C", "--all", "--hid-sysfs-root", sysfs, "--hid-dev-root", dev,
                                    "--report", report, "program", image});
  // Both sims have ended before the second run below. The copied uevent files are still in the
  // joined tree, so that run does find devices and has to turn them down by their IDs.
  ASSERT_EQ(boards.one.Stop(), 0);
  ASSERT_EQ(boards.two.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  EXPECT_TRUE(SameFlash(dir.File("one.bin"), oracle));
  EXPECT_TRUE(SameFlash(dir.File("two.bin"), oracle));
  EXPECT_TRUE(Contains(TableRow(run, 1), "usb " + dev + "/hidraw3  success")) << run.strOut;
  const std::string lines(std::istreambuf_iterator<char>(std::ifstream(report).rdbuf()), {});
  EXPECT_TRUE(Contains(lines, R"("link":"usb","device":")" + dev + R"(/hidraw3","serial_number":"SN1")")) << lines;
  EXPECT_TRUE(Contains(lines, R"("link":"usb","device":")" + dev + R"(/hidraw4","serial_number":"SN2")")) << lines;

  // No device with the IDs: the missing-device message, status 3.
  const CLoaderRun none =
      RunLoader({"--usb", "4D8:3D", "--all", "--hid-sysfs-root", sysfs, "--hid-dev-root", dev, "program", image});
  EXPECT_EQ(none.nStatus, EXIT_LINK);
  EXPECT_TRUE(Contains(none.strErr, "USB Device with VID= 0x4D8 and PID= 0x3D is not found")) << none.strErr;
}

// Checks that lines of boards that run side by side can be told apart, both in the steps on stderr
// and in the one trace file they share.
TEST(SeveralBoards, VerboseStepsAndOneTraceFileCarryEachBoardsMark) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 2 * 1024, 14);
  CPythonBoard a;
  CPythonBoard b;
  ASSERT_TRUE(a.Start({}, dir.File("a.bin")));
  ASSERT_TRUE(b.Start({}, dir.File("b.bin")));
  const std::string trace = dir.File("frames.log");
  const CLoaderRun run =
      RunLoader(Concat(Concat(a.Link(), b.Link()), {"-v", "--trace", trace, "--progress", "none", "program", image}));
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  for (const char* mark : {"[1] ", "[2] "}) {
    EXPECT_TRUE(Contains(run.strErr, std::string(mark) + "connect: done in ")) << run.strErr;
    EXPECT_TRUE(Contains(run.strErr, std::string(mark) + "programmed 2,048 bytes")) << run.strErr;
  }
  std::map<std::string, int> marks;
  std::ifstream lines(trace);
  // The first four characters are exactly a mark with its space, "[1] ". A line without a mark, or
  // one torn by the other board's output, would add a third key to the map.
  for (std::string line; std::getline(lines, line);) ++marks[line.substr(0, 4)];
  EXPECT_EQ(marks.size(), 2u);  // every line begins with one of the two marks
  // These lookups must come after the size check: operator[] adds a key that is absent, which
  // would turn a missing mark into a second entry.
  EXPECT_GT(marks["[1] "], 4);
  EXPECT_GT(marks["[2] "], 4);
}

// Two settings of the whole run are followed down to each board: first --wait with two absent
// boards, then a config file with one good and one silent board.
TEST(SeveralBoards, WaitAndConfigFileReachEveryBoard) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 1024, 15);
  // Two ports that nobody serves: --wait is each board's.
  std::vector<std::string> absent;
  for (int i = 0; i < 2; ++i) {
    // An emulator is started and stopped again to get a port that nobody serves afterwards. Its
    // link is taken while it still runs.
    CPythonBoard probe;
    ASSERT_TRUE(probe.Start({}, dir.File("probe.bin")));
    absent = Concat(absent, probe.Link());
    ASSERT_EQ(probe.Stop(), 0);
  }
  // The erase command needs no image, so nothing but the missing boards can end this run. The wait
  // of 1 must come back in the detail of each of the two boards.
  const CLoaderRun waited = RunLoader(Concat(absent, {"--wait", "1", "erase"}));
  EXPECT_EQ(waited.nStatus, EXIT_NO_RESPONSE) << waited.strOut << waited.strErr;
  for (int n = 1; n <= 2; ++n)
    EXPECT_TRUE(std::regex_search(
        waited.strOut, std::regex("\\[" + std::to_string(n) + "\\] No Response.*\n +no answer .* while waiting 1")))
        << waited.strOut;

  // --config FILE is every board's, also when the default file is broken.
  std::filesystem::create_directories(dir.File("home/loader"));
  // This is the default config file for the run below, which gets "home" as XDG_CONFIG_HOME. It
  // holds an unknown setting on purpose, so a board whose run read it instead of the named file
  // would not end in success.
  std::ofstream(dir.File("home/loader/config.ini")) << "no-such-setting = 1\n";
  std::ofstream(dir.File("fast.ini")) << "timeout-scale = " << FAST_TIMEOUTS << "\n";
  CPythonBoard good;
  CPythonBoard silent;
  ASSERT_TRUE(good.Start({}, dir.File("good.bin")));
  ASSERT_TRUE(silent.Start({"--silent"}, dir.File("silent.bin")));
  const CLoaderRun run =
      RunLoader(Concat(Concat(good.Link(), silent.Link()), {"--config", dir.File("fast.ini"), "program", image}),
                {"XDG_CONFIG_HOME=" + dir.File("home")});
  ASSERT_EQ(good.Stop(), 0);
  ASSERT_EQ(silent.Stop(), 0);
  EXPECT_EQ(run.nStatus, EXIT_NO_RESPONSE) << run.strOut << run.strErr;
  EXPECT_TRUE(Contains(TableRow(run, 1), " success ")) << run.strOut;
  EXPECT_TRUE(SameFlash(dir.File("good.bin"), OracleFlash(dir, image)));
}

// Compares each command with and without links. The output must be the same to the last character,
// so the two addresses, where the test starts no board, must leave no trace in it.
TEST(SeveralBoards, CommandsThatTalkToNoBoardAnswerOnce) {
  for (const char* command : {"help", "doctor"}) {
    SCOPED_TRACE(command);
    const CLoaderRun alone = RunLoader({command});
    const CLoaderRun two = RunLoader({"--udp", "127.0.0.1:7", "--udp", "127.0.0.1:8", command});
    EXPECT_EQ(two.nStatus, alone.nStatus);
    EXPECT_EQ(two.strOut, alone.strOut);
    EXPECT_FALSE(Contains(two.strOut + two.strErr, "boards succeeded"));
  }
}

// Two runs on one tree: the first programs SN2 by option, the second verifies it by environment
// variable. The order matters, since the verify passes because the first run has put the image
// there.
TEST(SerialNumber, ProgramsTheBoardWithThatSerialNumberAndLeavesTheOtherAlone) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 2 * 1024, 16);
  CTwoHidBoards boards;
  ASSERT_NO_FATAL_FAILURE(boards.Start(dir));
  const std::string& sysfs = boards.sysfs;
  const std::string& dev = boards.dev;
  const std::string report = dir.File("report.jsonl");
  const std::vector<std::string> tree = {"--hid-sysfs-root", sysfs, "--hid-dev-root", dev, "--report", report};
  // Named on the command line, and by the environment.
  const CLoaderRun named = RunLoader(Concat(Concat({"--serial-number", "SN2"}, tree), {"program", image}));
  const CLoaderRun fromEnvironment = RunLoader(Concat(tree, {"verify", image}), {"LOADER_SERIAL_NUMBER=SN2"});
  ASSERT_EQ(boards.one.Stop(), 0);
  ASSERT_EQ(boards.two.Stop(), 0);
  EXPECT_EQ(named.nStatus, 0) << named.strErr;
  EXPECT_EQ(fromEnvironment.nStatus, 0) << fromEnvironment.strErr;
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  EXPECT_TRUE(SameFlash(dir.File("two.bin"), oracle));
  // The dump of SN1 must differ from the oracle, which shows that the program run did not take the
  // first device it found.
  EXPECT_FALSE(SameFlash(dir.File("one.bin"), oracle));
  const std::string lines = ReadText(report);
  // Both runs name the same report file, and two lines are expected: the second run adds its
  // record and keeps the first.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // SN1 must be absent from the whole report: a board that was passed over is not reported at all.
  EXPECT_EQ(lines.find("SN1"), std::string::npos) << lines;
  EXPECT_TRUE(Contains(lines, R"("device":")" + dev + R"(/hidraw4","serial_number":"SN2")")) << lines;
}

// The same emulator stays up through all the runs, so its request count at the end covers the good
// run and the refused ones together.
TEST(Report, OneBoardKeepsItsSummaryAndARefusedFileIsReportedForEachBoard) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 1024, 17);
  CPythonBoard a;
  ASSERT_TRUE(a.Start({}, dir.File("a.bin")));
  const std::string report = dir.File("report.jsonl");
  const CLoaderRun one = RunLoader(Concat(a.Link(), {"--report", report, "program", image}));
  EXPECT_EQ(one.nStatus, 0) << one.strErr;
  // The line break before the word demands that the summary starts its line. With several boards
  // the same text follows a mark, as in "[1] programmed 2,048 bytes".
  EXPECT_TRUE(Contains(one.strErr, "\nprogrammed 1,024 bytes")) << one.strErr;

  const std::string broken = dir.File("broken.hex");
  // The record declares 0x10 = 16 data bytes at address 0000 with type 00, and then one byte, FF,
  // is all that follows. A reader of Intel HEX has to refuse it as too short.
  std::ofstream(broken) << ":10000000FF\n";
  for (const std::string& file : {broken, dir.File("missing.hex")}) {
    SCOPED_TRACE(file);
    // Reports grow from run to run, so the old one is removed first. The two lines counted below
    // are then those of this run, one for each board.
    std::filesystem::remove(report);
    // No emulator is started for the second address, and that must make no difference: the file is
    // refused for both boards with status 4, not with the status of a silent board.
    const CLoaderRun refused =
        RunLoader(Concat(Concat(a.Link(), {"--udp", "127.0.0.1:7"}), {"--report", report, "program", file}));
    EXPECT_EQ(refused.nStatus, 4) << refused.strErr;
    const std::string lines = ReadText(report);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_TRUE(Contains(lines, R"("board":2,"link":"udp","device":"127.0.0.1:7")")) << lines;
    EXPECT_TRUE(Contains(lines, R"("result":"file_refused","exit":4,"verified":false,"message":")")) << lines;
  }
  ASSERT_EQ(a.Stop(), 0);
  EXPECT_EQ(a.Count("version"), 1);  // the refused files sent nothing
}

// --- skipping and shaping ---------------------------------------------------

TEST(IfChanged, ABoardThatHoldsTheImageGetsNoEraseAndNoProgramRequest) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 4 * 1024, 5);
  // A first board is programmed just to get its flash dump, which the later emulators load as the
  // state they start from.
  CPythonBoard first;
  ASSERT_TRUE(first.Start({}, dir.File("programmed.bin")));
  ASSERT_EQ(RunLoader(Concat(first.Link(), {"program", image})).nStatus, 0);
  ASSERT_EQ(first.Stop(), 0);

  CPythonBoard holding;
  ASSERT_TRUE(holding.Start({"--load", dir.File("programmed.bin")}, dir.File("after.bin")));
  // The full check takes 97 verify requests: one for the range, 16 for its pieces of 4096 / 16 =
  // 256 bytes, and 80 for the rest of the window, since (5,242,880 - 4,096) / 65,536 is just under
  // 80 and is rounded up.
  const CLoaderRun run = RunLoader(Concat(holding.Link(), {"program", image, "--if-changed", "--start"}));
  ASSERT_EQ(holding.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(holding.Count("erase"), 0);
  EXPECT_EQ(holding.Count("program"), 0);
  // The range, 16 pieces of it, then the rest of the 5 MiB window by 64 KiB.
  EXPECT_EQ(holding.Count("verify"), 1 + 16 + 80);
  EXPECT_EQ(holding.Count("run"), 1);  // --start still starts it
  EXPECT_TRUE(std::regex_search(
      run.strErr, std::regex(R"((^|\n)board already holds this image \(CRC 0x[0-9A-F]{4}\), nothing to do\n)")))
      << run.strErr;

  // Another image on the board: the full run follows the check.
  const std::string other = WriteImage(dir, "other.hex", 4 * 1024, 6);
  CPythonBoard stale;
  ASSERT_TRUE(stale.Start({"--load", dir.File("programmed.bin")}, dir.File("stale.bin")));
  const CLoaderRun full = RunLoader(Concat(stale.Link(), {"--json", "program", other, "--if-changed"}));
  ASSERT_EQ(stale.Stop(), 0);
  EXPECT_EQ(full.nStatus, 0) << full.strErr;
  EXPECT_EQ(stale.Count("erase"), 1);
  // Two requests against the 97 of a board that holds the image: the check ends early when the
  // image differs, and the verify after programming is the other one.
  EXPECT_EQ(stale.Count("verify"), 2);
  EXPECT_TRUE(SameFlash(dir.File("stale.bin"), OracleFlash(dir, other)));
}

// Programs one image twice, with its own 16-byte records and with records of 40 bytes, and
// compares the number of requests. The 16,384 bytes are 1,024 records in the file and need about
// 410 of the longer ones, which is 40 percent.
TEST(RecordSize, FortyByteRecordsNeedAtMost45PercentOfTheRequestsForTheSameImage) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 16 * 1024, 7);
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  CPythonBoard plain;
  CPythonBoard reblocked;
  ASSERT_TRUE(plain.Start({}, dir.File("plain.bin")));
  ASSERT_TRUE(reblocked.Start({}, dir.File("reblocked.bin")));
  ASSERT_EQ(RunLoader(Concat(plain.Link(), {"program", image})).nStatus, 0);
  const CLoaderRun run = RunLoader(Concat(reblocked.Link(), {"program", image, "--record-size", "40"}));
  ASSERT_EQ(plain.Stop(), 0);
  ASSERT_EQ(reblocked.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_TRUE(SameFlash(dir.File("plain.bin"), oracle));
  EXPECT_TRUE(SameFlash(dir.File("reblocked.bin"), oracle));
  // Guards the next check, which would also hold with 0 on both sides.
  EXPECT_GT(plain.Count("program"), 0);
  // Both sides are multiplied, so the ratio is compared in whole numbers and nothing is lost by a
  // division.
  EXPECT_LE(reblocked.Count("program") * 100, plain.Count("program") * 45)
      << reblocked.Count("program") << " against " << plain.Count("program");
}

TEST(SkipBlank, FewerProgramRequestsAndTheVerifyStillPasses) {
  CScratchDir dir;
  // The image has 16,384 / 256 = 64 pages, and pages 0, 3, 6 and so on up to 63 are blank. That
  // makes 22 blank pages and leaves 42 to send, about 66 percent.
  const std::string image = WriteImage(dir, "fw.hex", 16 * 1024, 8, 3);  // every third page blank
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  CPythonBoard plain;
  CPythonBoard skipping;
  ASSERT_TRUE(plain.Start({}, dir.File("plain.bin")));
  ASSERT_TRUE(skipping.Start({}, dir.File("skipping.bin")));
  ASSERT_EQ(RunLoader(Concat(plain.Link(), {"program", image})).nStatus, 0);
  const CLoaderRun run = RunLoader(Concat(skipping.Link(), {"program", image, "--skip-blank"}));
  ASSERT_EQ(plain.Stop(), 0);
  ASSERT_EQ(skipping.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_TRUE(Contains(run.strErr, "Verification successfull\n"));
  // Fewer than 80 percent of the plain run's requests are allowed, which leaves room above the 66
  // percent of pages that hold data. As the comparison is strict, it also fails when neither board
  // got a request.
  EXPECT_LT(skipping.Count("program") * 10, plain.Count("program") * 8)
      << skipping.Count("program") << " against " << plain.Count("program");
  // Skipped pages must read as 0xFF, as they do in the oracle. This holds because the erase before
  // has left them in that state.
  EXPECT_TRUE(SameFlash(dir.File("skipping.bin"), oracle));
}

// --- bad input ----------------------------------------------------------------

TEST(BadInput, EndsWithStatus2BeforeAnythingIsSent) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 1024, 9);
  CPythonBoard board;
  ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
  // Mode 0500 lets the owner list and enter the folder but not create a file in it, so a report
  // there cannot be opened.
  mkdir(dir.File("locked").c_str(), 0500);
  // The port is what follows the last colon of the endpoint. It is needed to name the same board
  // by another host name in the first case.
  const std::string port = board.Endpoint().substr(board.Endpoint().rfind(':') + 1);
  // Each case is appended to the link of a running board, so a loader that sent something before
  // it had checked its command line would be seen in the board's counts. A record size of 40 is
  // accepted elsewhere in these tests, so 41 lies just beyond the limit.
  const std::vector<std::vector<std::string>> cases = {
      {"--udp", "localhost:" + port, "program", image},  // the same board as 127.0.0.1:PORT
      {"--all", "--device", "/dev/hidraw0", "program", image},
      {"--all", "program", image},
      {"program", image, "--record-size", "0"},
      {"program", image, "--record-size", "41"},
      {"--report", dir.File("no-such-folder/report.jsonl"), "program", image},
      {"--report", dir.Path(), "program", image},
      {"--report", "", "program", image},
  };
  for (const auto& extra : cases) {
    std::string joined;
    for (const auto& a : extra) joined += a + " ";
    SCOPED_TRACE(joined);
    const CLoaderRun run = RunLoader(Concat(board.Link(), extra));
    EXPECT_EQ(run.nStatus, EXIT_USAGE) << run.strOut;
    EXPECT_EQ(run.strOut, "");
    EXPECT_TRUE(Contains(run.strErr, "loader: ")) << run.strErr;
  }
  // The same board serves all the cases, and its count is read after it has stopped, so one late
  // request from any of them would show.
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_EQ(board.Count("version"), 0);  // nothing at all reached the board
  // Root writes where it likes: the locked folder only tells for others.
  if (geteuid() != 0) {
    // The emulator has ended by now. Status 2 and not 5 shows that the report path is checked
    // before the board is tried.
    const CLoaderRun locked =
        RunLoader(Concat(board.Link(), {"--report", dir.File("locked/r.jsonl"), "program", image}));
    EXPECT_EQ(locked.nStatus, EXIT_USAGE);
  }
  // The whole text is compared, with both spellings as they were typed, although the two names
  // lead to the same address.
  const CLoaderRun text = RunLoader({"--udp", "127.0.0.1:7", "--udp", "localhost:7", "erase"});
  EXPECT_EQ(text.strErr,
            "loader: the same board is named twice (--udp 127.0.0.1:7 and --udp localhost:7); name each board once\n"
            "Run with --help for more information.\n");
}

// --- interrupts and watching ----------------------------------------------------

/// Reads `loader`'s JSON lines until one contains `part`; false after `timeoutMs`.
bool WaitForLine(CChildProcess& loader, const std::string& part, int timeoutMs = 20000) {
  std::string line;
  // The limit is handed to every single read, so it bounds the silence between two lines and not
  // the whole wait. Lines without the part are used up, and a later call does not see them: tests
  // have to wait for events in the order in which they come.
  while (loader.ReadLine(&line, timeoutMs))
    if (Contains(line, part)) return true;
  return false;
}

// Stops a run of two boards in the middle of programming, once for each signal, and checks the
// exit status, the last JSON line and the report against each other.
TEST(Interrupt, AStopEndsEveryBoardWithTheSignalsStatus) {
  struct CCase {
    int nSignal;
    int nStatus;
  };
  for (const CCase& c : {CCase{SIGINT, 130}, CCase{SIGTERM, 143}, CCase{SIGHUP, 129}}) {
    SCOPED_TRACE(c.nSignal);
    CScratchDir dir;
    const std::string image = WriteImage(dir, "fw.hex", 16 * 1024, 10);
    CPythonBoard a;
    CPythonBoard b;
    // The delay slows the boards' writes, so that programming is still under way when the signal
    // arrives. Without it a short image could be finished first.
    ASSERT_TRUE(a.Start({"--write-ms", "50"}, dir.File("a.bin")));
    ASSERT_TRUE(b.Start({"--write-ms", "50"}, dir.File("b.bin")));
    const std::string report = dir.File("report.jsonl");
    CChildProcess loader;
    ASSERT_TRUE(StartLoader(
        loader, Concat(Concat({"--json", "--report", report}, a.Link()), Concat(b.Link(), {"program", image}))));
    // The signal is held back until board 2 reports its erase, so that the stop falls into the
    // programming.
    ASSERT_TRUE(WaitForLine(loader, R"("board":2,"event":"log","text":"Flash Erased")"));
    // The signal goes to the loader's process alone, not to a group. Ending the work on both
    // boards is then up to the loader.
    kill(loader.Pid(), c.nSignal);
    const int status = loader.Wait(LOADER_RUN_LIMIT_MS);
    ASSERT_EQ(a.Stop(), 0);
    ASSERT_EQ(b.Stop(), 0);
    EXPECT_EQ(status, c.nStatus) << loader.Out() << loader.Err();
    const std::string exit = std::to_string(c.nStatus);
    const std::vector<std::string> lines = SplitLines(loader.Out());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        Contains(lines.back(), R"({"event":"result","outcome":"interrupted","exit":)" + exit + R"(,"verified":false)"))
        << lines.back();
    // The first board's own words, without a board's mark.
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"re("message":"interrupted [^"]+","step":"[a-z]+",)re")))
        << lines.back();
    EXPECT_LT(a.Count("program"), 38);  // stopped well before the end
    const std::string lines2(std::istreambuf_iterator<char>(std::ifstream(report).rdbuf()), {});
    // An interrupted run is reported as well, with one line for each board.
    EXPECT_EQ(std::count(lines2.begin(), lines2.end(), '\n'), 2);
    EXPECT_TRUE(Contains(lines2, R"("result":"interrupted","exit":)" + exit)) << lines2;
  }
}

/// Writes `text` to `path` in one go, as a build that replaces its output does.
void Replace(const std::string& path, const std::string& text) {
  // The temporary file is in the same folder as the target, so the rename stays within one file
  // system and swaps the file in one step. A watcher sees the old content or the whole new one,
  // nothing between.
  const std::string temp = path + ".tmp";
  // The unnamed stream is closed at the end of this statement, so all the text is in the file
  // before the rename.
  std::ofstream(temp, std::ios::binary) << text;
  std::filesystem::rename(temp, path);
}

// Takes one watch through a good change, a broken file and two unfinished ones. After each step it
// waits for the event that answers it, because a change made too early would merge with the one
// before.
TEST(Watch, ProgramsAgainWhenTheFileSettlesAndLeavesTheBoardAloneForARefusedOne) {
  CScratchDir dir;
  const std::string first = WriteImage(dir, "first.hex", 2 * 1024, 11);
  const std::string second = WriteImage(dir, "second.hex", 3 * 1024, 12);
  const std::string watched = dir.File("fw.hex");
  std::filesystem::copy_file(first, watched);
  CPythonBoard board;
  ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, Concat({"--json"}, Concat(board.Link(), {"program", watched, "--watch"}))));
  // The first "waiting" comes when the first file has been programmed. From here on an erase
  // belongs to the second file.
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));

  // Written in two pieces 100 ms apart: one run, of the whole file.
  const std::string text = ReadText(second);
  {
    // Here the file is truncated and written in place, not swapped in, so the watch can catch it
    // empty or half written.
    std::ofstream out(watched, std::ios::binary | std::ios::trunc);
    // The flush puts the first half into the file before the pause. Otherwise it could stay in the
    // buffer and the file would grow in one step.
    out << text.substr(0, text.size() / 2) << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out << text.substr(text.size() / 2);
  }
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"changed")"));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));

  // A broken file is refused and nothing is sent for it.
  Replace(watched, ":020000049D005D\n:10000000FF\n:00000001FF\n");
  // This file has its end record, so it counts as finished and is refused instead of waited for.
  // Its first line is well formed; the second declares 16 data bytes and has none.
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"refused")"));
  // One without its end record yet waits for the rest, whether the writer
  // paused at a line end or inside a line.
  Replace(watched, text.substr(0, text.rfind(":00000001FF")));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"incomplete")"));
  // The cut keeps the colon found at or after the middle and 7 digits behind it: two of the
  // length, four of the address and one of the two digits of the type. The last line thus breaks
  // off inside a record.
  Replace(watched, text.substr(0, text.find(':', text.size() / 2) + 8));
  std::string line;
  // The lines are read one by one here, because WaitForLine would pass over other events. Apart
  // from "changed", the first line to come must be "incomplete", so a "refused" or a new run makes
  // the test fail.
  ASSERT_TRUE(loader.ReadLine(&line, 20000));
  while (Contains(line, R"("state":"changed")")) ASSERT_TRUE(loader.ReadLine(&line, 20000));
  EXPECT_TRUE(Contains(line, R"("event":"watch","state":"incomplete")")) << line;

  kill(loader.Pid(), SIGINT);
  const int status = loader.Wait(LOADER_RUN_LIMIT_MS);
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_EQ(status, 130) << loader.Out() << loader.Err();  // as a stopped run of one board
  EXPECT_EQ(board.Count("erase"), 2);                      // the first file and the second, nothing more
  EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, second)));
  const std::vector<std::string> lines = SplitLines(loader.Out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[lines.size() - 1], R"("event":"watch","state":"stopped")")) << lines.back();
}

// A writer that rewrites the file in place, without truncating it, and
// pauses at a line end leaves a file that reads as complete: the new
// image's first half and the old one's end. The watch waits until the file
// has been still for the settle time; only the whole new image is sent.
TEST(Watch, ARewriteInPlaceIsTakenOnlyOnceStill) {
  CScratchDir dir;
  const std::string text = ReadText(WriteImage(dir, "new.hex", 2 * 1024, 23));
  const std::string watched = WriteImage(dir, "fw.hex", 2 * 1024, 24);  // the old image, the same size
  // The rewrite does not shorten the file, so a longer old image would leave its own lines after
  // the new end record. With equal lengths the finished file is exactly the new one.
  ASSERT_EQ(ReadText(watched).size(), text.size());
  CPythonBoard board;
  ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
  // The split lies at the colon of a record, so the pause falls between two whole lines and each
  // line of the mixed file is valid in itself.
  const size_t half = text.find(':', text.size() / 2);
  // Opening for reading and writing without trunc keeps the old content, which the writes then
  // cover from the start.
  std::fstream out(watched, std::ios::in | std::ios::out | std::ios::binary);
  // The first half is on disk before the loader starts, so the loader meets the mixed file from
  // its first look on.
  out << text.substr(0, half) << std::flush;
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, Concat({"--json"}, Concat(board.Link(), {"program", watched, "--watch"}))));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  out << text.substr(half) << std::flush;
  out.close();
  ASSERT_TRUE(WaitForLine(loader, R"({"event":"result","outcome":"success","exit":0,"verified":true,"message":"")"))
      << loader.Out() << loader.Err();
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));
  // Gives a second run, if the watch wrongly saw another change, time to begin and to show in the
  // erase count.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  kill(loader.Pid(), SIGINT);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 130);
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_EQ(board.Count("erase"), 1) << loader.Out();  // never the mixed file
  EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, dir.File("new.hex"))));
}

// The loader upgraded under a watch (its file replaced): later runs still
// start their children.
TEST(Watch, RunsOnAfterItsOwnProgramFileIsReplaced) {
  CScratchDir dir;
  const std::string first = WriteImage(dir, "first.hex", 1024, 21);
  const std::string second = WriteImage(dir, "second.hex", 2 * 1024, 22);
  const std::string watched = dir.File("fw.hex");
  std::filesystem::copy_file(first, watched);
  // The loader runs from a copy in the test's folder, so replacing it leaves the built program
  // alone.
  const std::string program = dir.File("loader");
  std::filesystem::copy_file(LOADER_CLI_PATH, program);
  CPythonBoard board;
  ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
  CChildProcess loader;
  // Started by its path instead of through StartLoader, because the process has to come from the
  // copy that is replaced below.
  ASSERT_TRUE(loader.Start(Concat({program, "--json"}, Concat(board.Link(), {"program", watched, "--watch"})),
                           LoaderEnvironment({})));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));
  // As a package upgrade does: the new file renamed over the old one.
  std::filesystem::copy_file(LOADER_CLI_PATH, program + ".new");
  // The rename gives the path a new file while the running process keeps the old one. Writing into
  // a program that is being executed would be refused by Linux.
  std::filesystem::rename(program + ".new", program);
  Replace(watched, ReadText(second));
  // The result of the first image was passed over while waiting for "waiting" above, so the
  // success found here belongs to the second image and to a run started after the replacement.
  ASSERT_TRUE(WaitForLine(loader, R"({"event":"result","outcome":"success","exit":0,"verified":true,"message":"")"))
      << loader.Out() << loader.Err();
  kill(loader.Pid(), SIGINT);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 130);
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, second)));
}

// The watch is started for a port without a board, and the board comes up on the same port
// afterwards. The loader has to find it by trying again, with no change of the file.
TEST(Watch, WaitsForABoardThatIsNotThereYet) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 1024, 13);
  // A port nobody serves yet: the board comes up on it later.
  CPythonBoard probe;
  ASSERT_TRUE(probe.Start({}, dir.File("probe.bin")));
  const std::string endpoint = probe.Endpoint();
  ASSERT_EQ(probe.Stop(), 0);
  CChildProcess loader;
  // The short budgets let each try fail quickly, so the watch is soon ready to try again when the
  // board appears.
  ASSERT_TRUE(StartLoader(
      loader, {"--json", "--udp", endpoint, "--timeout-scale", FAST_TIMEOUTS, "program", image, "--watch"}));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting_for_board")"));
  CPythonBoard board;
  ASSERT_TRUE(board.Start({"--udp", endpoint}, dir.File("flash.bin")));
  // The tries while it was away say nothing; the one that reaches it tells all.
  ASSERT_TRUE(WaitForLine(loader, R"({"event":"result","outcome":"success","exit":0,"verified":true,"message":"")"));
  kill(loader.Pid(), SIGINT);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 130);
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, image)));
  // The tries are counted over the whole output. However many were made while the board was away,
  // two may show, which keeps a long wait from filling the output.
  int tries = 0;
  for (const std::string& line : SplitLines(loader.Out()))
    tries += Contains(line, R"("text":"Hex file loaded)") ? 1 : 0;
  EXPECT_EQ(tries, 2) << loader.Out();  // the first try, and the one that found the board
}

// The other formats are programmed once they are complete: S-records with
// their termination record, an ELF whose headers lie inside it, a binary
// whose size has settled; the boards' loaders read the copy with the same
// --format and --address.
TEST(Watch, KnowsWhenEachFormatIsComplete) {
  CScratchDir dir;
  const std::string data = LOADER_TEST_DATA_DIR;
  const std::string srec = ReadText(data + "/formats/fw-objcopy.srec");
  const std::string elf = ReadText(data + "/mips/fw.elf");
  const std::string watched = dir.File("fw.out");
  // S7 is the record that ends a file of S3 data records. Cut off before it, every line left is
  // valid and still the file is not complete.
  Replace(watched, srec.substr(0, srec.rfind("S7")));
  CPythonBoard board;
  ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
  CChildProcess loader;
  // No --format is given, and the same file name holds S-records first and an ELF later, so the
  // loader has to tell the format from the content each time.
  ASSERT_TRUE(StartLoader(loader, Concat({"--json"}, Concat(board.Link(), {"program", watched, "--watch"}))));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"incomplete")"));
  Replace(watched, srec);
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));
  // The first 3000 bytes still contain the ELF header at the front, so the file can be recognised,
  // but something its headers describe lies past the cut. It must be waited for, not refused.
  Replace(watched, elf.substr(0, 3000));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"incomplete")"));
  Replace(watched, elf);
  // Waiting for "changed" first makes sure that the "waiting" after it belongs to the whole ELF.
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"changed")"));
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")"));
  kill(loader.Pid(), SIGINT);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 130) << loader.Out() << loader.Err();
  ASSERT_EQ(board.Stop(), 0);
  EXPECT_EQ(board.Count("erase"), 2);  // the whole S-records and the whole ELF
  // OracleFlash reads Intel HEX, so the expected flash comes from the HEX file that lies beside
  // the ELF.
  EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, data + "/mips/fw.hex")));

  // A binary at --address: the board's loader places it there too.
  const std::string binary = dir.File("flash.bin.in");
  std::filesystem::copy_file(data + "/formats/flash.bin", binary);
  CPythonBoard second;
  ASSERT_TRUE(second.Start({}, dir.File("second.bin")));
  CChildProcess placed;
  ASSERT_TRUE(StartLoader(placed, Concat({"--json"}, Concat(second.Link(), {"program", binary, "--format", "bin",
                                                                            "--address", "0x9D010000", "--watch"}))));
  ASSERT_TRUE(WaitForLine(placed, R"("event":"watch","state":"waiting")"));
  kill(placed.Pid(), SIGINT);
  EXPECT_EQ(placed.Wait(LOADER_RUN_LIMIT_MS), 130) << placed.Out() << placed.Err();
  ASSERT_EQ(second.Stop(), 0);
  const std::vector<uint8_t> flash = ReadBinaryFile(dir.File("second.bin"));
  const std::string bytes = ReadText(binary);
  // Must hold before the two checks below, which step 0x10000 bytes into the dump and read on from
  // there for the length of the binary.
  ASSERT_EQ(flash.size(), 0x500000u);
  // The address 0x9D010000 is 0x10000 above the start of the window at 0x9D000000, so all before
  // that offset has to be erased flash.
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));
  // The file was read as char, which can be signed: a byte 0xFF would be -1 there and 255 in the
  // dump. The cast makes both sides unsigned before they are compared.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), flash.begin() + 0x10000,
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

/// Puts `sim`'s device into the joined tree as `name`, with serial number `serial`.
void AddHidNode(const CScratchDir& dir, CBoardSim& sim, const std::string& name, const std::string& serial) {
  // Adds one node to the tree that JoinHidTrees builds as a whole, so that a test can add a board
  // while a loader is already watching. The name must be new: creating a link that exists throws.
  const std::string device = dir.File("all/sys/class/hidraw/" + name + "/device");
  std::filesystem::create_directories(device);
  std::ifstream in(sim.SysfsRoot() + "/hidraw0/device/uevent");
  std::ofstream out(device + "/uevent");
  for (std::string line; std::getline(in, line);)
    out << (line.rfind("HID_UNIQ=", 0) == 0 ? "HID_UNIQ=" + serial : line) << "\n";
  std::filesystem::create_directories(dir.File("all/dev"));
  std::filesystem::create_symlink(sim.DevRoot() + "/hidraw0", dir.File("all/dev/" + name));
}

// Board 1 is silent at first and returns under another node name behind board 2. A watch that went
// by position would take SN2 for the first board, and one that held on to the path would look for
// hidraw3, which is gone.
TEST(Watch, FollowsABoardThatComesBackByItsSerialNumberNotItsPlace) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", 1024, 18);
  CBoardSim first;
  CBoardSim other;
  CScratchDir firstTree;
  CScratchDir otherTree;
  ASSERT_TRUE(first.Start(SimTransport::HID, {"--dump", dir.File("first.bin"), "--silent"}, firstTree));
  ASSERT_TRUE(other.Start(SimTransport::HID, {"--dump", dir.File("other.bin")}, otherTree));
  AddHidNode(dir, first, "hidraw3", "SN1");  // not in its bootloader yet
  AddHidNode(dir, other, "hidraw4", "SN2");
  CChildProcess loader;
  ASSERT_TRUE(
      StartLoader(loader, {"--json", "--all", "--hid-sysfs-root", dir.File("all/sys/class/hidraw"), "--hid-dev-root",
                           dir.File("all/dev"), "--timeout-scale", FAST_TIMEOUTS, "program", image, "--watch"}));
  // Waits until the loader has tried SN1 without an answer. By then it has its list of boards, and
  // the nodes may change.
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting_for_board")"));
  // SN1 comes back as another node, after SN2 in the list of devices: the
  // first board is still SN1, whatever comes first now.
  CBoardSim again;
  CScratchDir againTree;
  ASSERT_TRUE(again.Start(SimTransport::HID, {"--dump", dir.File("again.bin")}, againTree));
  std::filesystem::remove_all(dir.File("all/sys/class/hidraw/hidraw3"));
  // Removes the link and not the sim's own node behind it, so the first sim can still be stopped
  // in the normal way.
  std::filesystem::remove(dir.File("all/dev/hidraw3"));
  AddHidNode(dir, again, "hidraw5", "SN1");
  ASSERT_TRUE(WaitForLine(loader, R"("event":"watch","state":"waiting")")) << loader.Err();
  kill(loader.Pid(), SIGINT);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 130);
  ASSERT_EQ(first.Stop(), 0);
  ASSERT_EQ(other.Stop(), 0);
  ASSERT_EQ(again.Stop(), 0);
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  // The image has to be on the sim that came back as SN1 and on SN2, whose place in the list
  // changed in the meantime.
  EXPECT_TRUE(SameFlash(dir.File("again.bin"), oracle)) << loader.Out();
  EXPECT_TRUE(SameFlash(dir.File("other.bin"), oracle));
}

}  // namespace
