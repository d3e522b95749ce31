// `loader` run as a program against `board-sim`: real sockets, real
// pseudo-terminals and a fake hidraw tree, nothing mocked below the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "image/hex_image.h"
#include "tests/core/hex_writer.h"
#include "tests/e2e/board_sim.h"

namespace {

/// Bound for one loader run; a correct run takes well under a second or two.
constexpr int LOADER_RUN_LIMIT_MS = 60000;
/// Shrinks the budgets where a test waits for resends or timeouts on purpose.
const std::string FAST_TIMEOUTS = "0.05";
const std::string FAULT_TIMEOUTS = "0.2";

const std::vector<std::string> FULL_RUN_LOG = {
    "Hex file loaded successfully", "Device connected",         "Bootloader Firmware Version: 2.0", "Flash Erased",
    "Programming completed",        "Verification successfull",
};

struct CLoaderRun {
  int nStatus = -1;
  std::string strOut;
  std::string strErr;
  std::vector<std::string> Lines() const { return SplitLines(strOut); }
  std::string LastLine() const {
    const auto lines = Lines();
    return lines.empty() ? std::string() : lines.back();
  }
};

CLoaderRun RunLoader(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LOADER_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  CChildProcess process;
  CLoaderRun run;
  if (!process.Start(argv)) return run;
  run.nStatus = process.Wait(LOADER_RUN_LIMIT_MS);
  run.strOut = process.Out();
  run.strErr = process.Err();
  return run;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// A HEX file of `size` pseudo-random bytes at physical 0x1D000000 + offset
/// (the board's alias of 0x9D000000) in `recordSize`-byte records, and the
/// whole flash expected after programming it into an erased board.
struct CTestImage {
  std::string strPath;
  std::vector<uint8_t> expectedFlash;
};

CTestImage MakeImage(const CScratchDir& dir, uint32_t size, uint32_t recordSize, uint32_t offset = 0) {
  CTestImage image{dir.File("image.hex"), std::vector<uint8_t>(FLASH_IMAGE_SIZE, 0xFF)};
  CHexWriter writer;
  uint32_t seed = 12345;
  uint32_t upper = 0xFFFFFFFF;
  for (uint32_t at = offset; at < offset + size; at += recordSize) {
    const uint32_t address = 0x1D000000 + at;
    if (address >> 16 != upper) {
      upper = address >> 16;
      writer.Linear(static_cast<uint16_t>(upper));
    }
    std::vector<uint8_t> data(std::min(recordSize, offset + size - at));
    for (uint8_t& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    std::copy(data.begin(), data.end(), image.expectedFlash.begin() + at);
    writer.Data(static_cast<uint16_t>(address), data);
  }
  writer.End();
  writer.Save(image.strPath);
  return image;
}

/// Compares the board's dump with the expected flash, naming the first difference.
::testing::AssertionResult FlashMatches(const std::string& dumpPath, const std::vector<uint8_t>& expected) {
  const std::vector<uint8_t> dump = ReadBinaryFile(dumpPath);
  if (dump.size() != expected.size())
    return ::testing::AssertionFailure() << "dump has " << dump.size() << " bytes, expected " << expected.size();
  const auto diff = std::mismatch(dump.begin(), dump.end(), expected.begin());
  if (diff.first != dump.end())
    return ::testing::AssertionFailure() << "first difference at flash offset 0x" << std::hex
                                         << (diff.first - dump.begin()) << ": got 0x" << int{*diff.first}
                                         << ", expected 0x" << int{*diff.second};
  return ::testing::AssertionSuccess();
}

std::string RunName(const ::testing::TestParamInfo<SimTransport>& info) { return TransportName(info.param); }

// --- full runs ---------------------------------------------------------------

class FullRun : public ::testing::TestWithParam<SimTransport> {};

TEST_P(FullRun, LeavesTheImageInFlashByteForByte) {
  CScratchDir dir;
  // Starts off a 64 KiB boundary so that the run crosses one.
  const CTestImage image = MakeImage(dir, 6 * 1024, 16, 0xF000);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(GetParam(), {"--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0) << sim.Errors();
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.Lines(), FULL_RUN_LOG);
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

INSTANTIATE_TEST_SUITE_P(Links, FullRun, ::testing::Values(SimTransport::UDP, SimTransport::PTY, SimTransport::HID),
                         RunName);

TEST(FullRunLarge, LongRecordsOverUdp) {
  // 256 KiB in 255-byte records: the longest records, several per request.
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 256 * 1024, 255);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"--quiet", "program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "");
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

// --- faults on the wire --------------------------------------------------------

struct CFaultCase {
  const char* name;
  SimTransport transport;
  std::vector<std::string> simArgs;
};

class FaultyWire : public ::testing::TestWithParam<CFaultCase> {};

TEST_P(FaultyWire, StillProgramsAndVerifiesTheImage) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 4 * 1024, 16);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(GetParam().transport, Concat({"--dump", dir.File("flash.bin")}, GetParam().simArgs), dir));
  const CLoaderRun run =
      RunLoader(Concat(sim.LinkArgs(), {"--timeout-scale", FAULT_TIMEOUTS, "program", image.strPath}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr << sim.Errors();
  EXPECT_EQ(run.LastLine(), "Verification successfull");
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
  struct {
    std::vector<std::string> simArgs;
    int nStatus;
    std::string lastLine;
    bool bRunApplication;
  } const cases[] = {
      {{}, 0, "Command issued to run application", true},
      {{"--corrupt-flash", "9D000010"}, 1, "Verification failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastLine);
    CScratchDir dir;
    const CTestImage image = MakeImage(dir, 1024, 16);
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::UDP, c.simArgs, dir));
    const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"program", image.strPath, "--start"}));
    if (c.bRunApplication) {
      EXPECT_TRUE(sim.WaitForLine("run application"));
    }
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_EQ(run.nStatus, c.nStatus) << run.strErr;
    EXPECT_EQ(run.LastLine(), c.lastLine);
    if (!c.bRunApplication) {
      EXPECT_EQ(sim.Output().find("run application"), std::string::npos) << sim.Output();
    }
  }
}

TEST(UnansweredBoard, EndsWithNoResponseAndStatus5) {
  // A board that never answers, and one whose every reply carries an unknown
  // code (which ends a request without any notification).
  const std::vector<std::string> boards[] = {{"--silent"}, {"--reply-code", "7"}};
  for (const auto& simArgs : boards) {
    SCOPED_TRACE(simArgs[0]);
    CScratchDir dir;
    const CTestImage image = MakeImage(dir, 1024, 16);
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::UDP, simArgs, dir));
    const CLoaderRun text =
        RunLoader(Concat(sim.LinkArgs(), {"--timeout-scale", FAST_TIMEOUTS, "program", image.strPath}));
    const CLoaderRun json = RunLoader(Concat(sim.LinkArgs(), {"--timeout-scale", FAST_TIMEOUTS, "--json", "erase"}));
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_EQ(text.nStatus, 5);
    EXPECT_EQ(text.Lines(), (std::vector<std::string>{"Hex file loaded successfully",
                                                      "No Response from the device. Operation failed"}));
    EXPECT_EQ(json.nStatus, 5);
    EXPECT_EQ(
        json.LastLine(),
        R"({"event":"result","outcome":"no_response","exit":5,"verified":false,"message":"No Response from the device. Operation failed"})");
  }
}

TEST(Start, SendsTheRequestAndWaitsForNothing) {
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"start"}));
  EXPECT_TRUE(sim.WaitForLine("run application"));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"Device connected", "Bootloader Firmware Version: 2.0",
                                                   "Command issued to run application"}));
}

TEST(SingleSteps, EraseWriteVerifyAndVersion) {
  // The single steps in the order a person would press them; write leaves
  // the image in flash, verify confirms it, version reads a negative minor.
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 2048, 32);
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--version", "3.255", "--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun erase = RunLoader(Concat(sim.LinkArgs(), {"erase"}));
  const CLoaderRun write = RunLoader(Concat(sim.LinkArgs(), {"write", image.strPath}));
  const CLoaderRun verify = RunLoader(Concat(sim.LinkArgs(), {"verify", image.strPath}));
  const CLoaderRun version = RunLoader(Concat(sim.LinkArgs(), {"--json", "version"}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(erase.nStatus, 0);
  EXPECT_EQ(erase.LastLine(), "Flash Erased");
  EXPECT_EQ(write.nStatus, 0);
  EXPECT_EQ(write.Lines().at(write.Lines().size() - 2), "Programming completed");
  EXPECT_EQ(write.LastLine(), "not verified: write neither erases nor verifies; run 'loader verify " +
                                  image.strPath + "' with the same link to compare the board's flash with the file");
  EXPECT_EQ(verify.nStatus, 0);
  EXPECT_EQ(verify.LastLine(), "Verification successfull");
  EXPECT_EQ(version.nStatus, 0);
  EXPECT_EQ(version.Lines(),
            (std::vector<std::string>{R"({"event":"log","text":"Device connected"})",
                                      R"({"event":"log","text":"Bootloader Firmware Version: 3.-1"})",
                                      R"({"event":"version","major":3,"minor":-1})",
                                      R"({"event":"result","outcome":"success","exit":0,"verified":false,"message":""})"}));
  EXPECT_TRUE(FlashMatches(dir.File("flash.bin"), image.expectedFlash));
}

TEST(DeviceRemoval, DuringARunEndsWithDeviceDisconnected) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 1024, 16);
  CBoardSim sim;
  // A slow erase keeps the run waiting while the device goes away.
  ASSERT_TRUE(sim.Start(SimTransport::HID, {"--erase-ms", "4000"}, dir));
  CChildProcess loader;
  ASSERT_TRUE(loader.Start(Concat({LOADER_CLI_PATH}, Concat(sim.LinkArgs(), {"program", image.strPath}))));
  std::string line;
  while (loader.ReadLine(&line, LOADER_RUN_LIMIT_MS) && line.rfind("Bootloader Firmware Version", 0) != 0) {
  }
  ASSERT_EQ(sim.Stop(), 0);  // removes the fake tree, hidraw node included
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 3) << loader.Err();
  ASSERT_TRUE(loader.ReadLine(&line, 0));
  EXPECT_EQ(line, "Device disconnected");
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
  const std::regex log(R"re(\{"event":"log","text":"([^"]*)"\})re");
  const std::regex progress(
      R"(\{"event":"progress","phase":"program","lines":(\d+),"total":(\d+),"bytes":(\d+),"rate":(\d+)\})");
  std::vector<std::string> texts;
  std::string lastProgress;
  for (const std::string& line : run.Lines()) {
    std::smatch m;
    if (std::regex_match(line, m, log))
      texts.push_back(m[1]);
    else if (std::regex_match(line, m, progress))
      lastProgress = line;
    else if (line.rfind(R"({"event":"version")", 0) != 0 && line.rfind(R"({"event":"result")", 0) != 0)
      ADD_FAILURE() << "unexpected line: " << line;
  }
  EXPECT_EQ(texts, FULL_RUN_LOG);
  // The last progress report shows every record line handed out: the linear
  // address record, 256 data records and the end record.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lastProgress, m, progress)) << run.strOut;
  EXPECT_EQ(m[1], "258");
  EXPECT_EQ(m[2], "258");
  EXPECT_GT(std::stoull(m[3]), 4096u);
  EXPECT_EQ(run.LastLine(), R"({"event":"result","outcome":"success","exit":0,"verified":true,"message":""})");
}

// --- no board needed -----------------------------------------------------------

TEST(Info, PrintsTheImageRangeAndCrc) {
  // Five bytes "12345" at 0x1D000000: the range takes one 0xFF more, and
  // CRC-16/XMODEM of 31 32 33 34 35 FF is 0x6881.
  const std::string file = std::string(E2E_DATA_DIR) + "/five_bytes.hex";
  const CLoaderRun text = RunLoader({"info", file});
  const CLoaderRun json = RunLoader({"info", file, "--json"});
  EXPECT_EQ(text.nStatus, 0);
  EXPECT_EQ(text.strOut, "start 0x9D000000 length 6 crc 0x6881\n");
  EXPECT_EQ(json.nStatus, 0);
  EXPECT_EQ(json.strOut, "{\"start\":2634022912,\"length\":6,\"crc\":26753}\n");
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
    EXPECT_NE(run.strErr.find("line 2"), std::string::npos) << run.strErr;
    if (std::string(command) != "info") {
      EXPECT_EQ(run.Lines(), std::vector<std::string>{"Hex file loading failed"});
    }
  }
  const CLoaderRun json = RunLoader(Concat(link, {"--json", "program", dir.File("bad.hex")}));
  EXPECT_EQ(json.nStatus, 4);
  EXPECT_NE(json.LastLine().find(R"("outcome":"file_refused","exit":4,"verified":false,"message":"line 2)"), std::string::npos)
      << json.strOut;
}

TEST(LinkNotOpened, EndsWithStatus3) {
  CScratchDir dir;
  const std::vector<std::string> links[] = {
      {"--serial", dir.File("no-such-tty")},
      {"--hid-sysfs-root", dir.Path(), "--hid-dev-root", dir.Path()},  // an empty tree: no device
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link[0]);
    const CLoaderRun text = RunLoader(Concat(link, {"erase"}));
    EXPECT_EQ(text.nStatus, 3);
    EXPECT_EQ(text.strOut, "");
    EXPECT_NE(text.strErr, "");  // the link's own message
    const CLoaderRun json = RunLoader(Concat(link, {"--json", "erase"}));
    EXPECT_EQ(json.nStatus, 3);
    EXPECT_NE(json.LastLine().find(R"("outcome":"link_error","exit":3,"verified":false,"message":")"), std::string::npos);
  }
}

TEST(Usage, BadCommandLinesEndWithStatus2) {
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
      {"--udp", "127.0.0.1", "--serial", "/dev/null", "erase"},
      {"--timeout-scale", "0", "erase"},
      {"erase", "--start"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CLoaderRun run = RunLoader(args);
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr, "");
  }
  const CLoaderRun json = RunLoader({"--quiet", "--json", "erase"});
  EXPECT_EQ(json.nStatus, 2);
  EXPECT_EQ(json.LastLine().rfind(R"({"event":"result","outcome":"usage","exit":2,"verified":false,"message":")", 0), 0u) << json.strOut;
}

TEST(Usage, OptionsStandBeforeOrAfterTheCommand) {
  const std::string file = std::string(E2E_DATA_DIR) + "/five_bytes.hex";
  for (const auto& args : std::vector<std::vector<std::string>>{{"--usb", "info", file, "--json"},
                                                                {"info", file, "--usb", "0x4d8:0x3c", "--json"}}) {
    const CLoaderRun run = RunLoader(args);
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "{\"start\":2634022912,\"length\":6,\"crc\":26753}\n");
  }
}

TEST(Help, DocumentsExitStatusesAndJsonKeysAndVersion) {
  const CLoaderRun help = RunLoader({"--help"});
  EXPECT_EQ(help.nStatus, 0);
  for (const char* needle : {"Exit status:", "5  the board did not answer", "\"event\":\"progress\"",
                             "verification_failed", "--hid-sysfs-root"})
    EXPECT_NE(help.strOut.find(needle), std::string::npos) << needle;
  const CLoaderRun commandHelp = RunLoader({"program", "--help"});
  EXPECT_EQ(commandHelp.nStatus, 0);
  EXPECT_NE(commandHelp.strOut.find("--start"), std::string::npos);
  EXPECT_NE(commandHelp.strOut.find("Exit status:"), std::string::npos);
  const CLoaderRun version = RunLoader({"--version"});
  EXPECT_EQ(version.nStatus, 0);
  EXPECT_TRUE(std::regex_match(version.strOut, std::regex(R"(loader 2\.0\.0 \(commit [0-9a-z]+\)\n)")))
      << version.strOut;
}

}  // namespace
