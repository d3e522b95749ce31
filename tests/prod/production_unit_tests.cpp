// The pieces under production runs: the command line's board list, the
// JSON lines read back from each board's loader, the report line, and the
// platform's child processes and file watching.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/production/json_reader.h"
#include "cli/options/option_rules.h"
#include "cli/production/child_arguments.h"
#include "cli/options/options.h"
#include "cli/production/report_file.h"
#include "platform/child_process.h"
#include "platform/file_watch.h"
#include "tests/support/child_process.h"
#include "tests/support/loader_environment.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

/// Parses as the loader would, with none of the settings of the person
/// running the tests.
CParseResult Parse(std::vector<std::string> args) {
  ChangeEnvironment(LoaderEnvironment());
  // The name goes in before any pointer is taken, because inserting moves the strings and would
  // leave earlier pointers into them stale.
  args.insert(args.begin(), "loader");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // As in main, a null pointer ends argv and is not counted: argc is args.size(). The strings die
  // when this returns, so whatever the result keeps of them has to be a copy.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// `a` is taken by value, so the caller's list stays as it was and temporaries can be nested; the
// words of `b` follow those of `a`, which matters to a command line.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The labels keep the order of the board list, so comparing them checks the order as well as the
// boards.
std::vector<std::string> Labels(const CParseResult& parsed) {
  std::vector<std::string> labels;
  for (const CBoardTarget& board : parsed.options.production.boards) labels.push_back(board.Label());
  return labels;
}

TEST(BoardList, FollowsTheCommandLineOrderAcrossLinkKinds) {
  struct CCase {
    std::vector<std::string> args;
    std::vector<std::string> boards;
    // One named board alone is an ordinary run. Several boards, --all or --report make it a
    // production run, so --all expects true even though its list of named boards is empty.
    bool bProduction;
  };
  const std::vector<CCase> cases = {
      {{"erase"}, {"usb 04D8:003C"}, false},
      {{"--serial", "/dev/ttyUSB0", "erase"}, {"serial /dev/ttyUSB0"}, false},
      {{"--udp", "192.0.2.7", "--serial", "/dev/ttyUSB0", "--udp", "192.0.2.8:7000", "erase"},
       {"udp 192.0.2.7:6234", "serial /dev/ttyUSB0", "udp 192.0.2.8:7000"},
       true},
      {{"--usb", "1234:5678", "--device", "/dev/hidraw4", "--device", "/dev/hidraw2", "erase"},
       {"usb /dev/hidraw4", "usb /dev/hidraw2"},
       true},
      {{"--device", "/dev/hidraw4", "erase"}, {"usb /dev/hidraw4"}, false},
      {{"--usb", "4D8:3C", "--usb", "4D8:3D", "erase"}, {"usb 04D8:003C", "usb 04D8:003D"}, true},
      {{"--usb", "--all", "erase"}, {}, true},
      {{"--udp", "192.0.2.7", "--report", "/dev/null", "erase"}, {"udp 192.0.2.7:6234"}, true},
      {{"--udp", "192.0.2.7", "erase", "--udp", "192.0.2.9"}, {"udp 192.0.2.7:6234", "udp 192.0.2.9:6234"}, true},
  };
  for (const CCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CParseResult parsed = Parse(c.args);
    // An ASSERT ends the whole test, not just this case, since the checks below mean nothing for a
    // command line that was refused.
    ASSERT_TRUE(parsed.bRun) << parsed.strError;
    EXPECT_EQ(Labels(parsed), c.boards);
    EXPECT_EQ(parsed.options.production.IsProductionRun(), c.bProduction);
  }
  // The IDs from --usb must land both in the board list's entry for the device and in the
  // single-board options, so one half is checked in each.
  const CParseResult ids = Parse({"--usb", "1234:5678", "--device", "/dev/hidraw4", "erase"});
  ASSERT_EQ(ids.options.production.boards.size(), 1u);
  EXPECT_EQ(ids.options.production.boards[0].nVendorId, 0x1234u);
  EXPECT_EQ(ids.options.board.nProductId, 0x5678u);
}

TEST(BoardList, BadCombinationsAreUsageErrors) {
  struct CCase {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<CCase> cases = {
      {{"--serial", "/dev/ttyUSB0", "--serial", "/dev/ttyUSB0", "erase"},
       "the same board is named twice (--serial /dev/ttyUSB0 and --serial /dev/ttyUSB0); name each board once"},
      {{"--device", "/dev/hidraw1", "--device", "/dev/hidraw1", "erase"},
       "the same board is named twice (--device /dev/hidraw1 and --device /dev/hidraw1); name each board once"},
      {{"--udp", "192.0.2.7", "--udp", "192.0.2.7:6234", "erase"},
       "the same board is named twice (--udp 192.0.2.7:6234 and --udp 192.0.2.7:6234); name each board once"},
      {{"--all", "--device", "/dev/hidraw1", "erase"},
       "--all takes every USB HID device with the IDs; it cannot be combined with --device /dev/hidraw1, which names "
       "one board"},
      {{"--usb", "1:2", "--usb", "1:3", "--all", "erase"},
       "--all: give the IDs once (one --usb VID:PID, or none for the default 4D8:3C)"},
      {{"--udp", "192.0.2.7", "--udp", "", "erase"},
       "--udp: the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7"},
      {{"--udp", "192.0.2.7", "--usb", "", "erase"}, USB_BLANK_ERROR},
      {{"--device", " ", "erase"}, "--device: the path is empty; name the node, e.g. --device /dev/hidraw2"},
      {{"program", "f.hex", "--record-size", "41"},
       "--record-size: expected 1 to 40 data bytes per record (the most that eleven records of a request always "
       "fit), got 41"},
      {{"--udp", "192.0.2.7", "--udp", "192.0.2.8", "--report", "/dev/null", "info", "f.hex"},
       "--report: only with a command that talks to the boards"},
      {{"--usb", "1:2", "--all", "--serial-number", "SN1", "erase"},
       "--all takes every USB HID device with the IDs; it cannot be combined with --serial-number, which names one "
       "board"},
      {{"--serial", "/dev/ttyS1", "--udp", "192.0.2.8", "--baud", "9601", "erase"},
       "--baud: 9601 not in {9600,19200,38400,57600,115200}"},
      {{"--udp", "192.0.2.7", "--udp", "192.0.2.8", "--baud", "9600", "erase"}, "--baud requires --serial"},
      {{"--report", "/no-such-folder/r.jsonl", "erase"},
       "--report: cannot write /no-such-folder/r.jsonl: No such file or directory"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.error);
    const CParseResult parsed = Parse(c.args);
    // These are EXPECTs, so one wrong message does not hide the cases after it.
    EXPECT_FALSE(parsed.bRun);
    EXPECT_EQ(parsed.nExitStatus, 2);
    EXPECT_EQ(parsed.strError, c.error);
  }
}

TEST(BoardList, SeveralBoardsTakeTheSettingsAsOneBoardDoes) {
  struct CCase {
    // Settings as NAME=value, put into the environment for this case only.
    std::vector<std::string> environment;
    std::vector<std::string> args;
    std::vector<uint32_t> bauds;  ///< of the serial boards
    bool bProduction;
  };
  // In the first case zz is no VID:PID pair, yet the run goes ahead, because the boards on the
  // command line make that setting irrelevant.
  const std::vector<CCase> cases = {
      // The command line's boards win over the environment's link, as for one board.
      {{"LOADER_USB=zz"}, {"--udp", "192.0.2.7", "--udp", "192.0.2.8", "erase"}, {}, true},
      {{"LOADER_SERIAL=/dev/ttyS4", "LOADER_UDP=192.0.2.9"},
       {"--udp", "192.0.2.7", "--udp", "192.0.2.8", "erase"},
       {},
       true},
      // The rate goes with every serial board, wherever it came from.
      {{}, {"--serial", "/dev/ttyS1", "--serial", "/dev/ttyS2", "--baud", "57600", "erase"}, {57600, 57600}, true},
      {{"LOADER_BAUD=9600"}, {"--serial", "/dev/ttyS1", "--udp", "192.0.2.8", "erase"}, {9600}, true},
      // Commands that talk to no board run once.
      {{}, {"--udp", "192.0.2.7", "--udp", "192.0.2.8", "help"}, {}, false},
      {{}, {"--udp", "192.0.2.7", "--udp", "192.0.2.8", "doctor"}, {}, false},
      {{}, {"--all", "list"}, {}, false},
  };
  for (const CCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.environment) joined += a + " ";
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Parse() cannot be used here: it resets the environment first and would wipe the settings of
    // the case.
    ChangeEnvironment(LoaderEnvironment(c.environment));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "loader");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const CParseResult parsed = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    // The reset comes before the ASSERT, which may leave the test, so a failing case does not pass
    // its settings on to later tests.
    ChangeEnvironment(LoaderEnvironment());
    ASSERT_TRUE(parsed.bRun) << parsed.strError;
    // Only serial boards are collected. The case with one serial and one UDP board therefore
    // expects a single 9600, not two entries.
    std::vector<uint32_t> bauds;
    for (const CBoardTarget& board : parsed.options.production.boards)
      if (board.type == LINK_SERIAL) bauds.push_back(board.nBaud);
    EXPECT_EQ(bauds, c.bauds);
    // This asks the options as a whole, not their production part as the first test does: with
    // help, doctor or list the answer is false even when several boards are named.
    EXPECT_EQ(parsed.options.IsProductionRun(), c.bProduction);
  }
}

/// `args` after "loader", as the child's command line would read.
std::vector<std::string> ArgsOf(const std::vector<std::string>& childArgv) {
  // Needs at least the program name in `childArgv`. It is dropped because Parse() puts its own in
  // front.
  return std::vector<std::string>(childArgv.begin() + 1, childArgv.end());
}

/// The command lines of every board's child.
std::vector<std::string> ChildLines(const COptions& options) {
  // The arguments of all children run together with no mark between them; that is enough for
  // telling whether two runs differ, which is the only use made of it.
  std::vector<std::string> all;
  int number = 1;
  for (const CBoardTarget& board : options.production.boards) {
    // The third value is the path the child opens as its FILE, here a made-up copy; the fourth is
    // the name the user gave, which the child gets through --file-name. Boards are numbered from 1
    // in list order.
    CChildBoard child{board, number++, "/tmp/copy/fw.hex", options.strFile};
    for (const std::string& arg : ChildArguments(options, child, "loader")) all.push_back(arg);
  }
  return all;
}

// Walks the registered options, so a new one fails here until it has a forwarding rule and, if it
// reaches the children, a sample. Two things are then checked: giving the option changes the
// children's command lines, and a child that parses its line would build the very same line again.
TEST(OptionRules, EveryOptionHasARuleAndWhatEachBoardNeedsReachesItsChild) {
  CScratchDir dir;
  const std::string config = dir.File("loader.ini");
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before any parse reads it.
  std::ofstream(config) << "timeout-scale = 0.5\n";
  // What each option of a child is shown with: given (with what else it
  // needs) and left out. --json is every child's; the board's number and the
  // file's name come from the run itself.
  struct CSample {
    std::vector<std::string> with;
    // The baseline keeps whatever the option depends on, so that the option is the only
    // difference. --baud needs a serial board, so both sides name /dev/ttyS9 and only the rate
    // differs.
    std::vector<std::string> without;
    std::vector<std::string> after;  ///< after the command's FILE
  };
  const std::map<std::string, CSample> samples = {
      {"--usb", {{"--usb", "1234:5678"}, {}, {}}},
      {"--serial", {{"--serial", "/dev/ttyS9"}, {}, {}}},
      {"--baud", {{"--serial", "/dev/ttyS9", "--baud", "57600"}, {"--serial", "/dev/ttyS9"}, {}}},
      {"--udp", {{"--udp", "192.0.2.9:99"}, {}, {}}},
      {"--device", {{"--device", "/dev/hidraw4"}, {}, {}}},
      {"--serial-number", {{"--serial-number", "SN-b"}, {}, {}}},
      {"--hid-sysfs-root", {{"--usb", "--hid-sysfs-root", "/tmp/s"}, {"--usb"}, {}}},
      {"--hid-dev-root", {{"--usb", "--hid-dev-root", "/tmp/d"}, {"--usb"}, {}}},
      {"--wait", {{"--wait", "2"}, {}, {}}},
      {"--config", {{"--config", config}, {}, {}}},
      {"--progress", {{"--progress", "lines"}, {}, {}}},
      {"--timeout-scale", {{"--timeout-scale", "0.25"}, {}, {}}},
      {"--verbose", {{"-vv"}, {}, {}}},
      {"--trace", {{"--trace", dir.File("t.log")}, {}, {}}},
      {"--system-root", {{"--system-root", "/tmp/root"}, {}, {}}},
      {"--start", {{}, {}, {"--start"}}},
      {"--if-changed", {{}, {}, {"--if-changed"}}},
      {"--resume", {{}, {}, {"--resume"}}},
      {"--skip-blank", {{}, {}, {"--skip-blank"}}},
      {"--record-size", {{}, {}, {"--record-size", "16"}}},
  };
  for (const std::string& name : RegisteredOptionNames()) {
    SCOPED_TRACE(name);
    const COptionRule* rule = OptionRuleOf(name);
    ASSERT_NE(rule, nullptr) << "no forwarding rule";
    // The rule table and ReachesChildren() have to agree: only the EACH_BOARD and PER_BOARD kinds
    // are written for a child.
    EXPECT_EQ(ReachesChildren(name),
              rule->forwarding == Forwarding::EACH_BOARD || rule->forwarding == Forwarding::PER_BOARD)
        << "written for a child or not";
    if (!ReachesChildren(name) || name == "--json" || name == "--board-number" || name == "--file-name") continue;
    // Checked first because at() below would throw for a missing name.
    ASSERT_EQ(samples.count(name), 1u) << "no sample for an option that reaches the children";
    const CSample& sample = samples.at(name);
    // Two boards up front make every command line a production run with children, even where the
    // sample names no board. A sample that does name one, such as --udp, adds a third child and
    // changes the lines that way.
    const std::vector<std::string> boards = {"--udp", "127.0.0.1:7", "--udp", "127.0.0.1:8"};
    const CParseResult with = Parse(Concat(Concat(boards, sample.with), Concat({"program", "fw.hex"}, sample.after)));
    const CParseResult without = Parse(Concat(Concat(boards, sample.without), {"program", "fw.hex"}));
    ASSERT_TRUE(with.bRun) << with.strError;
    ASSERT_TRUE(without.bRun) << without.strError;
    EXPECT_NE(ChildLines(with.options), ChildLines(without.options)) << "the option does not reach the children";
    // Each child resolves what it is given to the same values.
    int number = 1;
    for (const CBoardTarget& board : with.options.production.boards) {
      // The same values ChildLines() uses, but kept per board, because each child's line has to be
      // parsed on its own.
      const std::vector<std::string> argv =
          ChildArguments(with.options, CChildBoard{board, number++, "/tmp/copy/fw.hex", "fw.hex"}, "loader");
      const CParseResult child = Parse(ArgsOf(argv));
      ASSERT_TRUE(child.bRun) << child.strError;
      // A child serves one board; the boards of its siblings must not leak into its line.
      ASSERT_EQ(child.options.production.boards.size(), 1u);
      // Built only from what the child parsed, including its number and the file's shown name, so
      // a value lost or altered on the way shows up as a different line below.
      const CChildBoard again{child.options.production.boards[0], child.options.nBoardNumber, child.options.strFile,
                              child.options.strFileName};
      EXPECT_EQ(ChildArguments(child.options, again, "loader"), argv);
    }
  }
}

TEST(JsonReader, ReadsWhatTheLoaderWritesAndRefusesTheRest) {
  CJsonMembers members;
  ASSERT_TRUE(ParseJsonObject(
      R"({"event":"result","outcome":"no_response","exit":5,"verified":false,"message":"a \"b\"\\\n\u00e9\ud83d\ude00\ud800x","n":null,"f":-1.5e2})",
      &members));
  EXPECT_EQ(JsonText(members, "event"), "result");
  EXPECT_EQ(JsonInteger(members, "exit"), 5);
  // The fallback is true, so false can only have come from the object. The fallback of 9 for
  // "exit" further down works the same way.
  EXPECT_FALSE(JsonBool(members, "verified", true));
  EXPECT_EQ(JsonText(members, "message"), "a \"b\"\\\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  EXPECT_EQ(members.at("n").kind, CJsonValue::Kind::NUL);
  // -1.5e2 is written with a fraction and an exponent but is the whole number -150, so it can be
  // read as an integer.
  EXPECT_EQ(JsonInteger(members, "f"), -150);
  EXPECT_EQ(JsonText(members, "exit", "fallback"), "fallback");  // of another kind
  // `members` still holds the previous object; parsing has to clear it, or the emptiness check
  // fails.
  EXPECT_TRUE(ParseJsonObject("{}", &members));
  EXPECT_TRUE(members.empty());
  // The result line carries the link's counters as a nested object.
  ASSERT_TRUE(ParseJsonObject(R"({"event":"result","link":{"sent":3,"x":{"y":"}"}},"exit":0})", &members));
  EXPECT_EQ(members.at("link").kind, CJsonValue::Kind::OBJECT);
  // A nested object is kept as its raw text. The brace inside the string "}" must not be taken for
  // the end of the object.
  EXPECT_EQ(members.at("link").strText, R"({"sent":3,"x":{"y":"}"}})");
  EXPECT_EQ(JsonInteger(members, "exit", 9), 0);
  // Cut-off objects, trailing text, a raw control character and an unknown escape are refused, and
  // so is a plain text line. The array is valid JSON but is refused too, as is a nested object
  // that is malformed.
  for (const char* bad : {"", "{", "{\"a\":1", "{\"a\":1}x", "{\"a\":[1]}", "{\"a\":{1}}", "{a:1}", "{\"a\":tru}",
                          "{\"a\":\"x\u0001\"}", "{\"a\":\"\\q\"}", "{\"a\":1,}", "Hex file loaded successfully"})
    EXPECT_FALSE(ParseJsonObject(bad, &members)) << bad;
}

TEST(ReportFile, AppendsOneLinePerBoardWithEveryKey) {
  CBoardRunRecord record;
  // 1738311302250 ms after the epoch is 2025-01-31 08:15:02.250 UTC; the line must keep the
  // milliseconds and use UTC whatever the local zone.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1738311302250));
  record.nBoard = 2;
  record.link.type = LINK_USB;
  record.link.strDevice = "/dev/hidraw3";
  record.link.strSerialNumber = "A1B2";
  record.strFile = "fw \"1\".hex";
  record.bHasCrc = true;
  record.nCrc = 0x1234;
  record.strOutcome = "verification_failed";
  record.nExit = 1;
  record.strMessage = "Verification failed";
  record.strStep = "verify";
  record.strDetail = "the board's CRC 0x0001 differs";
  record.nDurationMs = 2345;
  // The comparison is of the whole text, so the order of the keys counts too. The CRC 0x1234
  // appears in decimal as 4660, and the quotes in the file name are escaped. "command" and
  // "verified" are not set above and show the record's defaults.
  const std::string expected =
      R"({"time":"2025-01-31T08:15:02.250Z","command":"program","board":2,"link":"usb","device":"/dev/hidraw3",)"
      R"("serial_number":"A1B2","file":"fw \"1\".hex","crc":4660,"result":"verification_failed","exit":1,)"
      R"("verified":false,"message":"Verification failed","duration_ms":2345,"step":"verify",)"
      R"("detail":"the board's CRC 0x0001 differs"})";
  EXPECT_EQ(ReportLine(record), expected);

  // The process ID keeps test programs running at the same time off each other's file.
  const std::string path = (fs::temp_directory_path() / ("report_" + std::to_string(getpid()) + ".jsonl")).string();
  // A line already in the file shows that Open() appends and does not truncate.
  std::ofstream(path) << "earlier line\n";
  {
    // The inner block destroys the report before the file is read back.
    CReportFile report;
    std::string error;
    ASSERT_TRUE(report.Open(path, &error)) << error;
    ASSERT_TRUE(report.Append(record, &error)) << error;
    record.bHasCrc = false;
    ASSERT_TRUE(report.Append(record, &error)) << error;
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Removed ahead of the line checks, so a failure in those leaves no file behind.
  fs::remove(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(lines[2].find("\"crc\""), std::string::npos);  // no file CRC to name
}

// --- platform -----------------------------------------------------------------

std::string ReadAll(CChildProgram& child, bool errors) {
  std::string text;
  char buffer[256];
  // A read of 0 bytes means the stream has ended, so this blocks until the child's side of it is
  // closed. The bytes are appended by count, as the buffer has no terminator.
  for (size_t n; (n = errors ? child.ReadErrors(buffer, sizeof buffer) : child.ReadOutput(buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  return text;
}

TEST(ChildProgram, KeepsStdoutAndStderrApartAndTellsHowItEnded) {
  CChildProgram child;
  std::string error;
  ASSERT_TRUE(
      child.Start({"/bin/sh", "-c", "echo out; echo err >&2; read line; echo \"stdin:$line.\"; exit 3"}, &error))
      << error;
  std::string errors;
  // Both streams are drained at once: if one were left until the other ended, a child filling the
  // unread pipe would block and neither would finish. `errors` may be looked at only after the
  // join.
  std::thread reader([&] { errors = ReadAll(child, true); });
  const std::string out = ReadAll(child, false);
  reader.join();
  const CChildExit exit = child.Wait();
  EXPECT_EQ(out, "out\nstdin:.\n");  // stdin is the null device
  EXPECT_EQ(errors, "err\n");
  EXPECT_TRUE(exit.bExited);
  EXPECT_EQ(exit.nStatus, 3);
}

// A child ended by a signal reports bExited false and the signal's number as nStatus, where a
// normal end gives true and the exit code.
TEST(ChildProgram, InterruptAsksItToStopAndAFailedStartSaysWhy) {
  CChildProgram child;
  std::string error;
  // Its own process group; a signal the parent blocks is not blocked in it.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  // A signal mask is inherited across fork and exec. Starting the child while SIGINT is blocked
  // here proves that Start() clears it; otherwise the interrupt would stay pending and sleep would
  // run its 30 seconds.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Field 5 of /proc/PID/stat is the process group. The exec turns the shell itself into sleep, so
  // the signal ends the very process that Wait() reports on.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat; exec sleep 30"}, &error)) << error;
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  // Zeroed, and read one byte short of its size, so the text is terminated for stol.
  char buffer[64] = {};
  ASSERT_GT(child.ReadOutput(buffer, sizeof buffer - 1), 0u);
  // In a group of its own the child is not hit by a Ctrl-C at the terminal, which goes to the
  // foreground group; Interrupt() has to pass it on.
  EXPECT_NE(std::stol(buffer), static_cast<long>(getpgrp()));
  child.Interrupt();
  const CChildExit exit = child.Wait();
  EXPECT_FALSE(exit.bExited);
  EXPECT_EQ(exit.nStatus, SIGINT);
  child.Interrupt();  // after the end: nothing, and no other process hit

  CChildProgram missing;
  EXPECT_FALSE(missing.Start({"/no/such/program"}, &error));
  EXPECT_EQ(error, "cannot start /no/such/program: No such file or directory");
}

class FileWatchTest : public ::testing::Test {
 protected:
  // The file exists before the watch starts, so creating it is not counted as a change. If the
  // start fails, the ASSERT keeps the test body from running.
  void SetUp() override {
    m_file = (m_dir / "fw.hex").string();
    std::ofstream(m_file) << "first\n";
    std::string error;
    ASSERT_TRUE(m_watch.Start(m_file, &error)) << error;
  }

  CScratchDir m_scratch{"file-watch"};
  // Initialised from m_scratch, so it must stay declared after it. m_watch comes last and is
  // therefore destroyed first, before the folder it watches.
  fs::path m_dir = m_scratch.Path();
  std::string m_file;
  CFileWatch m_watch;
};

TEST_F(FileWatchTest, SeesWritesRenamesAndRemovalOfItsFileOnly) {
  EXPECT_FALSE(m_watch.WaitForChange(50));
  std::ofstream(m_file, std::ios::app) << "more\n";
  EXPECT_TRUE(m_watch.WaitForChange(2000));
  EXPECT_FALSE(m_watch.WaitForChange(50));  // the changes so far count once

  std::ofstream(m_dir / "other.hex") << "x\n";  // another file of the folder
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_watch.WaitForChange(200));
  // Time is measured because returning false is not enough: an event for another file must not cut
  // the wait short. 150 of the 200 ms leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));

  std::ofstream(m_dir / "fw.hex.tmp") << "replaced\n";
  // The rename puts a different file under the watched name. The removal after it must still be
  // seen, so the watch has to follow the name and not the file it started with.
  fs::rename(m_dir / "fw.hex.tmp", m_file);  // as a build tool saves
  EXPECT_TRUE(m_watch.WaitForChange(2000));
  fs::remove(m_file);
  EXPECT_TRUE(m_watch.WaitForChange(2000));
}

TEST_F(FileWatchTest, WakeEndsAWaitAtOnce) {
  // The pause gives the main thread time to be inside the wait before the wake comes.
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_watch.Wake();
  });
  const auto before = std::chrono::steady_clock::now();
  // A wake is not a change, so the result is false, just as for a timeout; only the elapsed time
  // tells the two apart. The 20 s limit lies well beyond the 10 s allowed below.
  EXPECT_FALSE(m_watch.WaitForChange(20000));
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  std::string error;
  CFileWatch nowhere;
  EXPECT_FALSE(nowhere.Start((m_dir / "no-such-folder" / "fw.hex").string(), &error));
  // The message names the folder, not the file, because the folder is what could not be watched.
  EXPECT_EQ(error, "cannot watch " + (m_dir / "no-such-folder").string() + ": No such file or directory");
}

}  // namespace
