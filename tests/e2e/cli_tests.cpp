// `loader` run as a program against `board-sim`: real sockets, real
// pseudo-terminals and a fake hidraw tree, nothing mocked below the link.
// What a command answers is on stdout; its log, progress and errors on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli/output/event_schema.h"
#include "tests/support/loader_run.h"
#include "tests/e2e/test_image.h"
#include "tests/support/python_board.h"

namespace {

/// Shrinks the budgets where a test waits for resends or timeouts on purpose.
const std::string FAST_TIMEOUTS = "0.05";
// Four times the scale of FAST_TIMEOUTS: a run over a faulty wire still has to succeed, so its
// budget must leave room for lost and late replies, while the unanswered runs only have to use
// theirs up.
const std::string FAULT_TIMEOUTS = "0.2";
/// The exact log, without progress lines.
const std::vector<std::string> NO_PROGRESS = {"--progress", "none"};

// Compared whole and in order, both with the stderr lines of a text run and with the "log" events
// of a JSON run. The texts must equal the program's output character for character, so a changed
// message has to be changed here too.
const std::vector<std::string> FULL_RUN_LOG = {
    "Hex file loaded successfully", "Device connected",         "Bootloader Firmware Version: 2.0", "Flash Erased",
    "Programming completed",        "Verification successfull",
};

/// The last line of a verified full run.
const std::regex SUMMARY(
    "programmed ([0-9,]+) bytes \\(([0-9,]+) records in ([0-9,]+) requests?\\) 0x([0-9A-F]{8})\u20130x([0-9A-F]{8}), "
    "CRC 0x([0-9A-F]{4}), in [0-9.]+ (ms|s) \\([0-9.]+ (B|KiB|MiB)/s\\), ([0-9,]+) resends?");

// googletest appends this to the test's name, so it has to be non-empty, unique within the suite
// and made of letters, digits and underscores.
std::string RunName(const ::testing::TestParamInfo<SimTransport>& info) { return TransportName(info.param); }

/// The CRC that `loader info` gives for `file`, e.g. "6881".
std::string InfoCrc(const std::string& file) {
  // Needs no board: `info` reads only the file, which gives the tests a CRC that has not been
  // through a programming run.
  const CLoaderRun info = RunLoader({"info", file});
  const size_t at = info.strOut.find("crc 0x");
  // "crc 0x" is six characters long, so from "crc 0x6881 format hex" the four characters after it
  // are "6881". Without the marker the result is empty, which can never equal the four digits
  // captured from a log line, so a failed `info` shows up as a failed comparison.
  return at == std::string::npos ? "" : info.strOut.substr(at + 6, 4);
}

// --- full runs ---------------------------------------------------------------

class FullRun : public ::testing::TestWithParam<SimTransport> {};

// Runs once for each link. The order matters: the loader finishes, the board is stopped, and only
// then is its flash dump compared, so the comparison works on a file that the board no longer
// touches.
TEST_P(FullRun, LeavesTheImageInFlashByteForByteAndSumsItUp) {
  CScratchDir dir;
  // Starts off a 64 KiB boundary so that the run crosses one.
  const CTestImage image = MakeImage(dir, 6 * 1024, 16, 0xF000);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(GetParam(), {"--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"program", image.strPath})));
  ASSERT_EQ(sim.Stop(), 0) << sim.Errors();
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "");
  std::vector<std::string> lines = run.ErrLines();
  // The fake HID tree is reached with the default USB IDs, which are named first.
  if (GetParam() == SimTransport::HID) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "link USB HID 04D8:003C (default)");
    // With the link line gone, the remaining lines are the same for all three links and one
    // expectation serves them all.
    lines.erase(lines.begin());
  }
  // The extra line is the summary. This has to be an ASSERT, because the lines below take `end() -
  // 1` and `back()`, which need a non-empty list.
  ASSERT_EQ(lines.size(), FULL_RUN_LOG.size() + 1) << run.strErr;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), FULL_RUN_LOG);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, SUMMARY)) << lines.back();
  // 6 KiB in 16-byte records, two extended address records and the end record.
  EXPECT_EQ(m[1], "6,144");
  EXPECT_EQ(m[2], "387");
  // The range is printed with the board's addresses: 0x9D00F000 plus 6,144 (0x1800) bytes, less
  // one for the inclusive end, is 0x9D0107FF. The start offset 0xF000 lies 4 KiB below the 64 KiB
  // boundary, so the last 2 KiB fall beyond it.
  EXPECT_EQ(m[4], "9D00F000");
  EXPECT_EQ(m[5], "9D0107FF");
  EXPECT_EQ(m[6], InfoCrc(image.strPath));
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

// A new transport has to be listed here to get the full run; RunName then supplies its test name.
INSTANTIATE_TEST_SUITE_P(Links, FullRun, ::testing::Values(SimTransport::UDP, SimTransport::PTY, SimTransport::HID),
                         RunName);

TEST(FullRunLarge, LongRecordsOverUdp) {
  // 256 KiB in 255-byte records: the longest records, several per request.
  CScratchDir dir;
  // 262,144 is not a multiple of 255, so the records cannot all be full; the image also covers the
  // handling of a shorter one.
  const CTestImage image = MakeImage(dir, 256 * 1024, 255);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"--quiet", "program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "");
  // With --quiet a successful run says nothing at all: log, progress and summary are all held
  // back, and the exit status and the dumped flash are the only evidence left.
  EXPECT_EQ(run.strErr, "");
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

// Outside a terminal the progress is a line per step and one at every 10 %.
TEST(Progress, PlainLinesWithAPercentWhenStderrIsAPipe) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 64 * 1024, 16);
  CBoardSim sim;
  // Without this delay the board could take the whole image so quickly that no percentage between
  // the first and the last would be reported.
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--write-us-per-byte", "2"}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  const std::vector<std::string> lines = run.ErrLines();
  // Looks for each text as a complete line. Only presence is checked here, not the order of the
  // steps.
  for (const char* step : {"connect: started", "erase: started", "program: started", "verify: started"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), step), lines.end()) << step << "\n" << run.strErr;
  const std::regex percent(R"(program: (\d+)% \(([0-9,]+) of 65,536 bytes, [0-9.]+ (B|KiB|MiB)/s\))");
  std::vector<int> percents;
  for (const std::string& line : lines) {
    std::smatch m;
    // The total of 65,536 is fixed in the pattern, so a report with another total is not collected
    // and would leave the list too short.
    if (std::regex_match(line, m, percent)) percents.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(percents.size(), 2u) << run.strErr;  // 2 µs a byte: about 0.13 s of programming
  // is_sorted accepts equal neighbours, so a percentage may be repeated but must never go back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  // A bar redraws itself by returning to the start of the line, so a single carriage return in the
  // output is enough to give it away.
  EXPECT_EQ(run.strErr.find('\r'), std::string::npos) << "a bar was drawn into a pipe";
}

// --- faults on the wire --------------------------------------------------------

struct CFaultCase {
  // Becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it has to be
  // unique and may hold no spaces or dashes.
  const char* name;
  SimTransport transport;
  // Added to the simulator's arguments after --dump; this is the only thing besides the transport
  // that differs between the cases.
  std::vector<std::string> simArgs;
};

class FaultyWire : public ::testing::TestWithParam<CFaultCase> {};

// What counts is the end state: exit status 0, a positive verification and the exact image in
// flash. How many resends it took is left open, since that depends on the fault and on timing.
TEST_P(FaultyWire, StillProgramsAndVerifiesTheImage) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 4 * 1024, 16);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(GetParam().transport, Concat({"--dump", dir.File("flash.bin")}, GetParam().simArgs), dir));
  const CLoaderRun run = RunLoader(
      Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"--timeout-scale", FAULT_TIMEOUTS, "program", image.strPath})));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr << sim.Errors();
  const std::vector<std::string> lines = run.ErrLines();
  // Guards the index below: `size() - 2` is unsigned and would wrap to a huge number for fewer
  // than two lines.
  ASSERT_GE(lines.size(), 2u) << run.strErr;
  EXPECT_EQ(lines[lines.size() - 2], "Verification successfull");
  // SUMMARY accepts any number of resends, so the same pattern serves runs with and without
  // faults.
  EXPECT_TRUE(std::regex_match(lines.back(), SUMMARY)) << lines.back();
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyWire,
    ::testing::Values(CFaultCase{"DroppedReplies", SimTransport::UDP, {"--drop-every", "4"}},
                      CFaultCase{"CorruptedReplies", SimTransport::UDP, {"--corrupt-every", "3"}},
                      CFaultCase{"DuplicatedRepliesUdp", SimTransport::UDP, {"--duplicate-every", "2"}},
                      CFaultCase{"DuplicatedRepliesSerial", SimTransport::PTY, {"--duplicate-every", "3"}},
                      CFaultCase{"RepliesInSingleBytes", SimTransport::PTY, {"--split", "1"}},
                      CFaultCase{"NoiseBeforeRepliesSerial", SimTransport::PTY, {"--noise", "40"}},
                      CFaultCase{"NoiseAcrossHidReports", SimTransport::HID, {"--noise", "100"}},
                      CFaultCase{"RepliesLaterThanTheInterval", SimTransport::UDP, {"--delay-ms", "150"}}),
    [](const ::testing::TestParamInfo<CFaultCase>& info) { return std::string(info.param.name); });

// --- outcomes other than success ---------------------------------------------------

TEST(ProgramStart, RunsTheApplicationOnlyAfterASuccessfulVerify) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 1024, 16);
  {
    // The inner block ends this simulator's life before the second one is created, so the two
    // boards never exist side by side.
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::UDP, {}, dir));
    const CLoaderRun run =
        RunLoader(Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"program", image.strPath, "--start"})));
    // The loader does not wait for an answer to its start request, so it can exit before the board
    // has logged it. Stopping the board without this wait could lose the line and fail the test at
    // random.
    EXPECT_TRUE(sim.WaitForLine("run application"));
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    const std::vector<std::string> lines = run.ErrLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Verification successfull");
    EXPECT_EQ(lines[lines.size() - 2], "Command issued to run application");
    EXPECT_TRUE(std::regex_match(lines.back(), SUMMARY)) << lines.back();
  }
  // A board that writes one byte wrong: both CRCs and the range are named,
  // and the application is never started.
  CBoardSim sim;
  // The byte lies inside the image: 1,024 bytes from 0x9D000000 end at 0x9D0003FF, and 0x9D000010
  // is byte 16, the first of the second 16-byte record. An address outside that range would leave
  // the verification successful.
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--corrupt-flash", "9D000010"}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"program", image.strPath, "--start"})));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 1) << run.strErr;
  // Looked up after Stop(), when the board has nothing more to print; an earlier look could miss a
  // start that was still on its way.
  EXPECT_EQ(sim.Output().find("run application"), std::string::npos) << sim.Output();
  const std::vector<std::string> lines = run.ErrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Verification failed");
  std::smatch m;
  const std::regex detail(
      "the board's CRC 0x([0-9A-F]{4}) differs from the file's 0x([0-9A-F]{4}) over 0x9D000000\u20130x9D0003FF "
      "\\(1,024 bytes\\): the flash does not hold the file's image; 'loader program .*' writes it again");
  ASSERT_TRUE(std::regex_match(lines.back(), m, detail)) << lines.back();
  // The first capture is the board's CRC and the second the file's. Tying the second to `info`
  // shows that the message does not name them the wrong way round.
  EXPECT_EQ(m[2], InfoCrc(image.strPath));
  EXPECT_NE(m[1], m[2]);
}

TEST(UnansweredBoard, EndsWithNoResponseStatus5AndSaysWhatWasHeard) {
  // A board that never answers, and one whose every reply carries an unknown
  // code (which ends a request without any notification).
  // On a loaded machine a reply can come after the resend it crossed; the
  // run then says so too, honestly, and that clause is not what is tested.
  const struct {
    std::vector<std::string> simArgs;
    // The clause that ends the expected detail; it is what tells the two boards apart in the
    // output.
    std::string heard;
    // False for the silent board: it sends nothing, so no late frame can exist and its message is
    // compared without any allowance.
    bool bRepliesMayCross;
  } boards[] = {
      {{"--silent"},
       "; nothing was heard from it \u2014 is the board powered, in its bootloader and at that address?",
       false},
      {{"--reply-code", "7"}, "; the board answers with code 7, which is no request's", true},
  };
  const std::regex crossed("; [0-9]+ frames? answered nothing outstanding \\(late, duplicated or too short\\)");
  // Applied to what the loader printed, never to the expectation. It removes only the clause about
  // frames that answered nothing outstanding, so any other difference still fails the test.
  const auto heard = [&](const std::string& text, bool mayCross) {
    return mayCross ? std::regex_replace(text, crossed, "") : text;
  };
  for (const auto& board : boards) {
    SCOPED_TRACE(board.simArgs[0]);
    CScratchDir dir;
    const CTestImage image = MakeImage(dir, 1024, 16);
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::UDP, board.simArgs, dir));
    // At this scale the version request goes out every 10 ms. Thirty sends have 29 gaps between
    // them, which is the 290 ms in the expected detail.
    const CLoaderRun text = RunLoader(
        Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"--timeout-scale", FAST_TIMEOUTS, "program", image.strPath})));
    // A different command gives the same detail because the run already ends in its connect step,
    // on the version request, before any erase is sent.
    const CLoaderRun json = RunLoader(Concat(sim.LinkArgs(), {"--timeout-scale", FAST_TIMEOUTS, "--json", "erase"}));
    ASSERT_EQ(sim.Stop(), 0);
    // The silent board's failure names where it was looked for.
    const std::string detail = "no answer from the board at 127.0.0.1:" + std::to_string(sim.UdpPort()) +
                               " to the version request after 30 sends over 290 ms (10 ms apart)" + board.heard;
    EXPECT_EQ(text.nStatus, 5);
    std::vector<std::string> lines = text.ErrLines();
    // `back()` on an empty list is undefined, hence the check; with no output at all the
    // comparison below then fails and shows it.
    if (!lines.empty()) lines.back() = heard(lines.back(), board.bRepliesMayCross);
    EXPECT_EQ(lines, (std::vector<std::string>{"Hex file loaded successfully",
                                               "No Response from the device. Operation failed", detail}));
    EXPECT_EQ(json.nStatus, 5);
    const std::string result = heard(json.LastOutLine(), board.bRepliesMayCross);
    // `rfind(text, 0) == 0` asks whether the line starts with the text. The comparison stops at
    // the first counter's value, because the counters that follow depend on timing.
    EXPECT_EQ(result.rfind(R"({"event":"result","outcome":"no_response","exit":5,"verified":false,)"
                           R"("message":"No Response from the device. Operation failed","step":"connect","detail":")" +
                               detail + "\",\"link\":{\"requests\":",
                           0),
              0u)
        << result;
  }
}

// The board gives no reply to a start request, so success here means only that it was sent. The
// board's own log line is what shows that it arrived, and the test waits for that line before
// stopping the board.
TEST(Start, SendsTheRequestAndWaitsForNothing) {
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"start"})));
  EXPECT_TRUE(sim.WaitForLine("run application"));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "");
  // There is no summary line after these three, since this command programs nothing.
  EXPECT_EQ(run.ErrLines(), (std::vector<std::string>{"Device connected", "Bootloader Firmware Version: 2.0",
                                                      "Command issued to run application"}));
}

TEST(SingleSteps, EraseWriteVerifyAndVersion) {
  // The single steps in the order a person would press them; write leaves
  // the image in flash, verify confirms it, version reads a negative minor.
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 2048, 32);
  CBoardSim sim;
  // The minor version is read as a signed byte, so 255 comes back as 255 - 256 = -1 and the
  // version prints as 3.-1.
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--version", "3.255", "--dump", dir.File("flash.bin")}, dir));
  // Every run below is a separate loader process talking to the same board. What carries over
  // between them is the board's flash, so verify can succeed only because erase and write ran
  // before it.
  const std::vector<std::string> link = Concat(sim.LinkArgs(), NO_PROGRESS);
  const CLoaderRun erase = RunLoader(Concat(link, {"erase"}));
  const CLoaderRun write = RunLoader(Concat(link, {"write", image.strPath}));
  const CLoaderRun verify = RunLoader(Concat(link, {"verify", image.strPath}));
  const CLoaderRun version = RunLoader(Concat(link, {"version"}));
  const CLoaderRun quietVersion = RunLoader(Concat(link, {"-q", "version"}));
  const CLoaderRun jsonVersion = RunLoader(Concat(link, {"--json", "version"}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(erase.nStatus, 0);
  EXPECT_EQ(erase.LastErrLine(), "Flash Erased");
  EXPECT_EQ(write.nStatus, 0);
  ASSERT_GE(write.ErrLines().size(), 2u);
  EXPECT_EQ(write.ErrLines().at(write.ErrLines().size() - 2), "Programming completed");
  // On its own, write does not end with a plain success: the last line has to say that nothing was
  // verified and name the command, with this file's path, that does so.
  EXPECT_EQ(write.LastErrLine(), "not verified: write neither erases nor verifies; run 'loader verify " +
                                     image.strPath + "' with the same link to compare the board's flash with the file");
  EXPECT_EQ(verify.nStatus, 0);
  EXPECT_EQ(verify.LastErrLine(), "Verification successfull");
  // The version is the answer of version: stdout, even with --quiet.
  EXPECT_EQ(version.nStatus, 0);
  EXPECT_EQ(version.strOut, "3.-1\n");
  // In text mode the version appears twice: as a log line on stderr and as the bare answer on
  // stdout. A script can therefore read stdout without filtering it.
  EXPECT_EQ(version.ErrLines(), (std::vector<std::string>{"Device connected", "Bootloader Firmware Version: 3.-1"}));
  EXPECT_EQ(quietVersion.strOut, "3.-1\n");
  EXPECT_EQ(quietVersion.strErr, "");
  EXPECT_EQ(jsonVersion.nStatus, 0);
  std::vector<std::string> events;
  // Step events carry durations that change from run to run; they are left out so that the other
  // five can be checked by position.
  for (const std::string& line : jsonVersion.OutLines())
    if (line.rfind(R"({"event":"step")", 0) != 0) events.push_back(line);
  ASSERT_EQ(events.size(), 5u) << jsonVersion.strOut;
  EXPECT_EQ(events[0], R"({"event":"link","kind":"udp","target":"127.0.0.1:)" + std::to_string(sim.UdpPort()) +
                           R"(","source":"command line"})");
  EXPECT_EQ(events[1], R"({"event":"log","text":"Device connected"})");
  EXPECT_EQ(events[2], R"({"event":"log","text":"Bootloader Firmware Version: 3.-1"})");
  EXPECT_EQ(events[3], R"({"event":"version","major":3,"minor":-1})");
  // One request is sent once and answered once, so every counter is fixed except the received
  // bytes. "verified" is false although the outcome is success, because reading the version
  // verifies nothing.
  EXPECT_TRUE(std::regex_match(
      events[4],
      std::regex(R"(\{"event":"result","outcome":"success","exit":0,"verified":false,"message":"",)"
                 R"("step":"","detail":"","link":\{"requests":1,"sends":1,"resends":0,"timeouts":0,)"
                 R"("bytes_sent":7,"bytes_received":\d+,"replies":1,"ignored_replies":0,"crc_errors":0\}\})")))
      << events[4];
  // The dump reflects the flash after all six runs, so it also shows that verify and version left
  // the written image alone.
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

TEST(DeviceRemoval, DuringARunEndsWithDeviceDisconnected) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 1024, 16);
  // A slow erase, or slow writes, keep the run waiting while the device goes away.
  const struct {
    // The delay has to outlast the time the test needs to notice the log line and stop the board.
    // The erase takes 4 s; 1,024 bytes at 3,000 µs each take about 3 s.
    std::vector<std::string> timing;
    const char* after;  ///< the log line after which the device goes
    // Only the removal during programming offers --resume; during the erase there is nothing yet
    // to go on from.
    std::string detail;
  } cases[] = {
      {{"--erase-ms", "4000"}, "Bootloader Firmware Version", "USB HID 04D8:003C went away during the erase step"},
      {{"--write-us-per-byte", "3000"},
       "Flash Erased",
       "USB HID 04D8:003C went away during the program step; run 'loader program --resume " + image.strPath +
           "' to go on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::HID, c.timing, dir));
    CChildProcess loader;
    ASSERT_TRUE(StartLoader(loader, Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"program", image.strPath}))));
    std::string line;
    // The body is empty on purpose: reading is the whole work. The loop ends at the first line
    // that starts with `after`, or when no further line arrives within the limit. The prefix match
    // is needed because the version line goes on with the number.
    while (loader.ReadErrLine(&line, LOADER_RUN_LIMIT_MS) && line.rfind(c.after, 0) != 0) {
    }
    ASSERT_EQ(sim.Stop(), 0);  // removes the fake tree, hidraw node included
    EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 3) << loader.Err();
    // The loader has exited by now, so its last lines must already be there and no waiting time is
    // allowed for them.
    ASSERT_TRUE(loader.ReadErrLine(&line, 0));
    EXPECT_EQ(line, "Device disconnected");
    ASSERT_TRUE(loader.ReadErrLine(&line, 0));
    EXPECT_EQ(line, c.detail);
  }
}

// --- JSON ----------------------------------------------------------------------

TEST(Json, FollowsAFullRunEventByEvent) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 4096, 16);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"--json", "program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0);
  // Here and in the patterns below the keys stand in a fixed order, so an event whose keys are
  // reordered, added or dropped no longer matches.
  const std::regex log(R"re(\{"event":"log","text":"([^"]*)"\})re");
  const std::regex progress(
      R"(\{"event":"progress","phase":"program","lines":(\d+),"total":(\d+),"bytes":(\d+),"rate":(\d+),"percent":(\d+)\})");
  const std::regex step(
      R"re(\{"event":"step","step":"([a-z]+)","state":"(started|ended)"(,"result":"done","ms":\d+,"sends":\d+)?\})re");
  std::vector<std::string> texts;
  std::vector<std::string> steps;
  std::string lastProgress;
  for (const std::string& line : run.OutLines()) {
    std::smatch m;
    // Every line has to find a place: log, progress and step events are matched in full, while
    // version, result, link and summary events are recognised by their beginning. Anything else is
    // reported as a failure, so a new kind of event must be added here.
    if (std::regex_match(line, m, log))
      texts.push_back(m[1]);
    else if (std::regex_match(line, m, progress))
      lastProgress = line;
    else if (std::regex_match(line, m, step))
      steps.push_back(std::string(m[1]) + " " + std::string(m[2]));
    else if (line.rfind(R"({"event":"version")", 0) != 0 && line.rfind(R"({"event":"result")", 0) != 0 &&
             line.rfind(R"({"event":"link")", 0) != 0 && line.rfind(R"({"event":"summary")", 0) != 0)
      ADD_FAILURE() << "unexpected line: " << line;
  }
  // The log events carry the same texts as the stderr log of a text run, so both output forms are
  // held to one list.
  EXPECT_EQ(texts, FULL_RUN_LOG);
  EXPECT_EQ(steps, (std::vector<std::string>{"connect started", "connect ended", "erase started", "erase ended",
                                             "program started", "program ended", "verify started", "verify ended"}));
  // The last progress report shows every record line handed out: the linear
  // address record, 256 data records and the end record.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lastProgress, m, progress)) << run.strOut;
  EXPECT_EQ(m[1], "258");
  EXPECT_EQ(m[2], "258");
  // The progress counts more than the image's 4,096 data bytes, whereas "bytes" in the summary
  // below is exactly the data. The two figures must not be compared with each other.
  EXPECT_GT(std::stoull(m[3]), 4096u);
  EXPECT_EQ(m[5], "100");
  const std::vector<std::string> lines = run.OutLines();
  ASSERT_GE(lines.size(), 2u);
  // JSON gives addresses as decimal numbers: 2634022912 is 0x9D000000, and adding 4,095 gives the
  // inclusive end 2634027007, or 0x9D000FFF. The CRC, the time and the rate are matched only as
  // numbers.
  EXPECT_TRUE(std::regex_match(
      lines[lines.size() - 2],
      std::regex(R"(\{"event":"summary","bytes":4096,"records":258,"requests":24,)"
                 R"("start":2634022912,"end":2634027007,"crc":\d+,"ms":\d+,"rate":\d+,"resends":0\})")))
      << lines[lines.size() - 2];
  // The engine's counters: the connect, erase and verify requests and 24 of
  // programming, each sent once and answered.
  EXPECT_TRUE(std::regex_match(
      run.LastOutLine(), std::regex(R"(\{"event":"result","outcome":"success","exit":0,"verified":true,"message":"",)"
                                    R"("step":"","detail":"","link":\{"requests":27,"sends":27,"resends":0,)"
                                    R"("timeouts":0,"bytes_sent":\d+,"bytes_received":\d+,"replies":27,)"
                                    R"("ignored_replies":0,"crc_errors":0\}\})")))
      << run.LastOutLine();
}

// Records handed out are not records written: a board that never
// acknowledges its first program request never gets a share above 0%.
TEST(Progress, NoShareBeforeTheBoardAcknowledgesARecord) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 1024, 16);
  for (const char* style : {"json", "lines"}) {
    SCOPED_TRACE(style);
    CPythonBoard board;
    // The long write time keeps the first program request unacknowledged until the loader, running
    // here with its normal timeouts, gives up.
    ASSERT_TRUE(board.Start({"--write-ms", "2500"}));
    // Converting `style` to a string makes this compare the characters; two `const char*` would be
    // compared as addresses.
    const std::vector<std::string> output = std::string(style) == "json"
                                                ? std::vector<std::string>{"--json"}
                                                : std::vector<std::string>{"--progress", "lines"};
    const CLoaderRun run = RunLoader(Concat(board.Link(), Concat(output, {"program", image.strPath})));
    board.Stop();
    // The run has to fail, but with which status is left open, as the test is only about what was
    // shown on the way.
    EXPECT_NE(run.nStatus, 0);
    // Finds any share from 1 to 100 in either form. A leading digit of 1 to 9 is required, so
    // "percent":0 and 0% pass, while 10% is caught.
    const std::regex share(R"("percent":[1-9]|\b[1-9][0-9]*%)");
    EXPECT_FALSE(std::regex_search(run.strOut + run.strErr, share)) << run.strOut << run.strErr;
    // Keeps the check above from passing on empty output: the run has to have mentioned
    // programming at all.
    EXPECT_NE((run.strOut + run.strErr).find("program"), std::string::npos) << run.strOut << run.strErr;
  }
}

// --- no board needed -----------------------------------------------------------

TEST(Info, PrintsTheImageRangeAndCrc) {
  // Five bytes "12345" at 0x1D000000: the range takes one 0xFF more, and
  // CRC-16/XMODEM of 31 32 33 34 35 FF is 0x6881.
  const std::string file = std::string(E2E_DATA_DIR) + "/five_bytes.hex";
  const CLoaderRun text = RunLoader({"info", file});
  const CLoaderRun json = RunLoader({"info", file, "--json"});
  EXPECT_EQ(text.nStatus, 0);
  EXPECT_EQ(text.strOut, "start 0x9D000000 length 6 crc 0x6881 format hex\n");
  EXPECT_EQ(json.nStatus, 0);
  // The same values as in the text line, but in decimal: 0x9D000000 is 2634022912 and 0x6881 is
  // 26753.
  EXPECT_EQ(json.strOut, "{\"start\":2634022912,\"length\":6,\"crc\":26753,\"format\":\"hex\"}\n");
}

TEST(RefusedFile, EndsWithStatus4BeforeAnyLinkIsOpened) {
  CScratchDir dir;
  CHexWriter writer;
  writer.Linear(0x1D00).Data(0, {1, 2, 3, 4}).End();
  std::string text = writer.Text();
  text[text.find('\n') + 10] ^= 1;  // a data digit of line 2: its checksum no longer holds
  FILE* file = std::fopen(dir.File("bad.hex").c_str(), "wb");
  std::fputs(text.c_str(), file);
  std::fclose(file);
  // A link that cannot be opened: touching it would end with status 3.
  const std::vector<std::string> link = {"--serial", dir.File("no-such-tty")};
  for (const char* command : {"program", "write", "verify", "info"}) {
    SCOPED_TRACE(command);
    const CLoaderRun run = RunLoader(Concat(link, {command, dir.File("bad.hex")}));
    EXPECT_EQ(run.nStatus, 4);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr.find("line 2"), std::string::npos) << run.strErr;
    if (std::string(command) != "info") {
      EXPECT_EQ(run.ErrLines(),
                (std::vector<std::string>{"Hex file loading failed",
                                          "loader: " + dir.File("bad.hex") + ": line 2: checksum mismatch"}));
    }
  }
  const CLoaderRun json = RunLoader(Concat(link, {"--json", "program", dir.File("bad.hex")}));
  EXPECT_EQ(json.nStatus, 4);
  EXPECT_NE(json.LastOutLine().find(R"("outcome":"file_refused","exit":4,"verified":false,"message":"line 2)"),
            std::string::npos)
      << json.strOut;
}

TEST(LinkNotOpened, EndsWithStatus3) {
  CScratchDir dir;
  // One link of each kind that fails on opening. The second entry is used again below by its
  // index, so the order matters.
  const std::vector<std::string> links[] = {
      {"--serial", dir.File("no-such-tty")},
      {"--hid-sysfs-root", dir.Path(), "--hid-dev-root", dir.Path()},  // an empty tree: no device
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link[0]);
    const CLoaderRun text = RunLoader(Concat(link, {"erase"}));
    EXPECT_EQ(text.nStatus, 3);
    EXPECT_EQ(text.strOut, "");
    // Only that there is a message; the exact wording for each link is checked separately.
    EXPECT_NE(text.strErr, "");  // the link's own message
    const CLoaderRun json = RunLoader(Concat(link, {"--json", "erase"}));
    EXPECT_EQ(json.nStatus, 3);
    EXPECT_NE(json.LastOutLine().find(R"("outcome":"link_error","exit":3,"verified":false,"message":")"),
              std::string::npos);
  }
  // No board in its bootloader: the reason and the next step.
  const CLoaderRun usb = RunLoader(Concat(links[1], {"version"}));
  EXPECT_EQ(usb.ErrLines(),
            (std::vector<std::string>{
                "link USB HID 04D8:003C (default)", "loader: USB Device with VID= 0x4D8 and PID= 0x3C is not found",
                "no USB HID device 04D8:003C found \u2014 is the board in its bootloader? 'loader list' shows what is "
                "connected; --wait waits for it"}));
}

// A serial port that cannot be opened names its path and the system's reason.
TEST(LinkNotOpened, SerialFailuresNameThePathAndTheReason) {
  CScratchDir dir;
  const std::string file = dir.File("not-a-tty");
  // Creates an empty regular file. It can be opened like a device, but it has no terminal
  // settings.
  std::fclose(std::fopen(file.c_str(), "w"));
  // The cases fail at two different stages. The missing path and the directory cannot be opened at
  // all; the regular file opens and fails when the port is set up, which is why it has another
  // message.
  const struct {
    std::string path;
    std::string message;
    std::string detail;
  } cases[] = {
      {dir.File("missing"), "Not able to open com port!",
       "cannot open " + dir.File("missing") + ": No such file or directory"},
      {dir.Path(), "Not able to open com port!", "cannot open " + dir.Path() + ": Is a directory"},
      {file, "Error in setting the COM port!",
       "cannot set up " + file + " as a serial port: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CLoaderRun run = RunLoader({"--serial", c.path, "version"});
    EXPECT_EQ(run.nStatus, 3);
    const std::vector<std::string> lines = run.ErrLines();
    ASSERT_GE(lines.size(), 2u) << run.strErr;
    EXPECT_EQ(lines[0], std::string("loader: ") + c.message);
    // Compares only the beginning, so the line may go on after the system's reason.
    EXPECT_EQ(lines[1].rfind(c.detail, 0), 0u) << lines[1];
  }
}

TEST(Usage, BadCommandLinesEndWithStatus2) {
  // Each entry must be refused while the command line is read. Status 2 proves this: a link that
  // was tried and failed would give 3, and a refused file 4. The ports 0 and 65536 lie just
  // outside the valid range of 1 to 65535.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"flash"},
      {"program"},
      {"erase", "extra"},
      {"--baud", "14400", "--serial", "/dev/null", "erase"},
      {"--baud", "9600", "erase"},
      {"--usb", "4D8", "erase"},
      {"--usb", "4D8:G0", "erase"},
      {"--udp", "127.0.0.1:0", "erase"},
      {"--udp", "127.0.0.1:65536", "erase"},
      {"--udp", "127.0.0.1", "--udp", "127.0.0.1:6234", "erase"},
      {"--timeout-scale", "0", "erase"},
      {"erase", "--start"},
      {"--wait", "erase"},
      {"--wait", "-1", "erase"},
      {"--progress", "fancy", "erase"},
      {"--device", "/dev/hidraw0", "--serial-number", "A1", "erase"},
      {"-q", "-v", "erase"},
      {"help", "flash"},
  };
  for (const auto& args : cases) {
    std::string joined;
    // SCOPED_TRACE shows this text on a failure, which identifies the entry; for the empty command
    // line it stays empty.
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CLoaderRun run = RunLoader(args);
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr, "");
  }
  // --json is honoured even though the command line as a whole is refused, so a program reading
  // stdout still receives a result event as its last line.
  const CLoaderRun json = RunLoader({"--quiet", "--json", "erase"});
  EXPECT_EQ(json.nStatus, 2);
  EXPECT_EQ(json.LastOutLine().rfind(R"({"event":"result","outcome":"usage","exit":2,"verified":false,"message":")", 0),
            0u)
      << json.strOut;
}

TEST(Usage, NoCommandListsTheCommandsAndMistakesGetASuggestion) {
  const CLoaderRun bare = RunLoader({});
  EXPECT_EQ(bare.nStatus, 2);
  EXPECT_EQ(bare.strOut, "");
  const std::vector<std::string> lines = bare.ErrLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "loader: no command given");
  EXPECT_EQ(lines[1], "Usage: loader [OPTIONS] COMMAND [FILE] [OPTIONS]");
  EXPECT_NE(bare.strErr.find("\n  program FILE  Erase the flash, program FILE and verify it"), std::string::npos);
  const struct {
    // The arguments of one run; each list holds a single mistake, so the message can point to only
    // one cause.
    std::vector<std::string> args;
    std::string message;
  } mistakes[] = {
      {{"porgram", "fw.hex"}, "loader: unknown command 'porgram'; did you mean 'program'?"},
      {{"ver"}, "loader: unknown command 'ver'"},  // verify or version: no guess
      {{"veri", "fw.hex"}, "loader: unknown command 'veri'; did you mean 'verify'?"},
      {{"--seral", "/dev/ttyUSB0", "version"},
       "loader: The following arguments were not expected: --seral /dev/ttyUSB0; did you mean '--serial'?"},
      {{"program", "fw.hex", "--strat"},
       "loader: The following argument was not expected: --strat; did you mean '--start'?"},
      {{"help", "verion"}, "loader: unknown command 'verion'; did you mean 'version'?"},
  };
  for (const auto& mistake : mistakes) {
    SCOPED_TRACE(mistake.message);
    const CLoaderRun run = RunLoader(mistake.args);
    EXPECT_EQ(run.nStatus, 2);
    // Compares all of stderr, so neither the usage text nor a second message may follow a mistake,
    // unlike the run without a command above.
    EXPECT_EQ(run.strErr, mistake.message + "\nRun with --help for more information.\n");
  }
}

TEST(Usage, OptionsStandBeforeOrAfterTheCommand) {
  const std::string file = std::string(E2E_DATA_DIR) + "/five_bytes.hex";
  // In the first list --usb is followed directly by the command, which must not be swallowed as
  // the option's value. The second gives the IDs after the command, in lower case and with 0x. No
  // board is needed, as `info` opens no link.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--usb", "info", file, "--json"},
                                                                {"info", file, "--usb", "0x4d8:0x3c", "--json"}}) {
    const CLoaderRun run = RunLoader(args);
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "{\"start\":2634022912,\"length\":6,\"crc\":26753,\"format\":\"hex\"}\n");
  }
}

TEST(Help, DocumentsExitStatusesAndJsonKeysAndVersion) {
  const CLoaderRun help = RunLoader({"--help"});
  EXPECT_EQ(help.nStatus, 0);
  for (const char* needle :
       {"Exit status:", "5    the board did not answer", "130  stopped by SIGINT", "\"event\":\"progress\"",
        "verification_failed", "interrupted", "--hid-sysfs-root", "LOADER_SERIAL", "config.ini"})
    EXPECT_NE(help.strOut.find(needle), std::string::npos) << needle;
  // Every event and key the output can carry, as its one list names them.
  std::ifstream schema(std::string(LOADER_SOURCE_DIR) + "/cli/output/event_schema.h");
  // Reads the whole header as text, so a constant added there is looked for in the help without a
  // change to this test. The extra parentheses around the first iterator keep the line from being
  // parsed as a function declaration.
  const std::string schemaText((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
  const std::regex constant(R"re(constexpr const char\* (EVENT|KEY)_\w+ = "(\w+)")re");
  int constants = 0;
  // The default-constructed `end` marks the end of the matches; `constants` counts them along the
  // way.
  for (std::sregex_iterator it(schemaText.begin(), schemaText.end(), constant), end; it != end; ++it, ++constants) {
    const std::string name = (*it)[2];
    // An event is looked for as the start of its JSON line, a key only as a quoted word. The value
    // "progress" of an EVENT constant thus becomes {"event":"progress".
    const std::string needle = (*it)[1] == "EVENT" ? "{\"event\":\"" + name + "\"" : "\"" + name + "\"";
    EXPECT_NE(help.strOut.find(needle), std::string::npos) << needle;
  }
  // If the header could not be read, or its declarations changed form, the loop above would find
  // nothing and pass; this makes that case fail.
  EXPECT_GT(constants, 20) << "the schema's constants were not found";
  // The name LINK_COUNTER_KEYS does not fit the pattern above, so its entries are checked
  // separately, through the included header.
  for (const char* counter : LINK_COUNTER_KEYS) EXPECT_NE(help.strOut.find(counter), std::string::npos) << counter;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"program", "--help"}, {"help", "program"}}) {
    const CLoaderRun commandHelp = RunLoader(args);
    EXPECT_EQ(commandHelp.nStatus, 0);
    EXPECT_NE(commandHelp.strOut.find("--start"), std::string::npos);
    EXPECT_NE(commandHelp.strOut.find("Exit status:"), std::string::npos);
  }
  const CLoaderRun helpAlone = RunLoader({"help"});
  EXPECT_EQ(helpAlone.nStatus, 0);
  // The same text (CLI11 lists the options an option excludes in no fixed order).
  EXPECT_EQ(helpAlone.strOut.substr(0, helpAlone.strOut.find("\nLink:")),
            help.strOut.substr(0, help.strOut.find("\nLink:")));
  // The two comparisons leave out the stretch from "Link:" to "Subcommands:", where the order can
  // differ. If "Subcommands:" were absent, substr would throw for a position past the end, and the
  // test would fail instead of comparing nothing.
  EXPECT_EQ(helpAlone.strOut.substr(helpAlone.strOut.find("Subcommands:")),
            help.strOut.substr(help.strOut.find("Subcommands:")));
  // As an option, --version asks for the loader's own version and needs no link, unlike the
  // command `version`, which asks the board.
  for (const char* flag : {"--version", "-V"}) {
    const CLoaderRun version = RunLoader({flag});
    EXPECT_EQ(version.nStatus, 0);
    EXPECT_TRUE(std::regex_match(version.strOut, std::regex(R"(loader 2\.0\.0 \(commit [0-9a-z]+\)\n)")))
        << version.strOut;
  }
}

}  // namespace
