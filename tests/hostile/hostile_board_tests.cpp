// Boards and links that push the loader towards a false success or a wrong
// target: a board of an independent make that answers twice, drops requests
// while it writes, or sends a verify reply without its CRC; a pseudo-terminal
// whose exclusive flag must not outlive the loader; a slow serial line; file
// names that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/hex_writer.h"
#include "image/hex_image.h"
#include "crc/crc16.h"
#include "protocol/frame_codec.h"
#include "tests/support/board_sim.h"
#include "tests/support/loader_run.h"
#include "tests/support/python_board.h"

namespace {

constexpr int EXIT_VERIFY_FAILED = 1;
constexpr int EXIT_NO_RESPONSE = 5;

/// `records` records of `size` pseudo-random bytes from 0x9D000000 on.
std::string WriteImage(const CScratchDir& dir, int records, int size, std::vector<uint8_t>* flash = nullptr) {
  CHexWriter writer;
  writer.Linear(0x9D00);
  uint32_t seed = 99;
  for (int i = 0; i < records; ++i) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    if (flash != nullptr) flash->insert(flash->end(), data.begin(), data.end());
    writer.Data(static_cast<uint16_t>(i * size), data);
  }
  writer.End();
  const std::string path = dir.File("image.hex");
  writer.Save(path);
  return path;
}

// A board that acknowledges program request 5 at once and again after its
// write, and loses what arrives while it writes: request 6, sent on the first
// acknowledgement, is lost, and the second passes for its answer. No loader
// can tell, since replies carry no sequence number; write must not claim
// more than it knows, and program catches it at verify.
TEST(HostileBoard, DuplicatedReplyIsCaughtByVerifyAndWriteDoesNotClaimIt) {
  CScratchDir dir;
  std::vector<uint8_t> expected;
  const std::string image = WriteImage(dir, 88, 16, &expected);  // 9 program requests
  const std::vector<std::string> faults = {"--duplicate-program", "5", "--write-ms", "20"};

  CPythonBoard writeBoard;
  ASSERT_TRUE(writeBoard.Start(faults, dir.File("write.bin")));
  const CLoaderRun write = RunLoader(Concat(writeBoard.Link(), {"--json", "write", image}));
  writeBoard.Stop();
  EXPECT_EQ(write.nStatus, 0) << write.strErr;
  EXPECT_NE(write.strOut.find(R"({"event":"note","text":"not verified: write neither erases nor verifies)"),
            std::string::npos)
      << write.strOut;
  EXPECT_EQ(
      write.LastOutLine().rfind(R"({"event":"result","outcome":"success","exit":0,"verified":false,"message":"")", 0),
      0u)
      << write.LastOutLine();
  // The board really lost a request: 11 records of 16 bytes never written.
  const std::vector<uint8_t> flash = ReadBinaryFile(dir.File("write.bin"));
  ASSERT_GE(flash.size(), expected.size());
  size_t lost = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (flash[i] == expected[i]) continue;
    EXPECT_EQ(flash[i], 0xFF) << "at " << i;
    ++lost;
  }
  EXPECT_GE(lost, 170u);

  CPythonBoard programBoard;
  ASSERT_TRUE(programBoard.Start(faults, dir.File("program.bin")));
  const CLoaderRun program = RunLoader(Concat(programBoard.Link(), {"--json", "program", image}));
  programBoard.Stop();
  EXPECT_EQ(program.nStatus, EXIT_VERIFY_FAILED) << program.strOut << program.strErr;
  EXPECT_NE(program.LastOutLine().find(R"("outcome":"verification_failed","exit":1,"verified":false)"),
            std::string::npos)
      << program.LastOutLine();
}

/// The record lines of HEX text (or of a board's list of records), as
/// uppercase hex digits without the ':'.
std::vector<std::string> RecordLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string line : SplitLines(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::toupper(c); });
    lines.push_back(line[0] == ':' ? line.substr(1) : line);
  }
  return lines;
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBinaryFile(path);
  return std::string(bytes.begin(), bytes.end());
}

/// The program flash after an erase and `lines` written in order, placed
/// here on its own: 32-bit addresses, the boot area not in the window.
std::vector<uint8_t> PlaceLines(const std::vector<std::string>& lines) {
  std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
  uint64_t upper = 0;
  for (const std::string& line : lines) {
    std::vector<uint8_t> r;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      r.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    if (r[3] == 0x04) upper = static_cast<uint64_t>(r[4] << 8 | r[5]) << 16;
    if (r[3] != 0x00) {
      if (r[3] != 0x04) upper = 0;
      continue;
    }
    for (size_t k = 0; k < r[0]; ++k) {
      const uint64_t index = ((upper + (r[1] << 8 | r[2]) + k) & 0x1FFFFFFF) - 0x1D000000;
      if (index < FLASH_IMAGE_SIZE) flash[index] = r[4 + k];
    }
  }
  return flash;
}

// A MIPS32 firmware built with the cross compiler, once with kseg addresses
// and once with physical ones: its reset code and configuration words lie in
// the boot area, which the board's bootloader may use although the loader's
// image leaves them out. The board receives every record of the file, once
// each and in file order, and ends up with the file's program flash.
TEST(BoardReceives, EveryRecordOfACrossBuiltFirmwareInFileOrder) {
  for (const char* name : {"fw.hex", "fw-phys.hex"}) {
    SCOPED_TRACE(name);
    CScratchDir dir;
    const std::string image = std::string(LOADER_TEST_DATA_DIR) + "/mips/" + name;
    const std::vector<std::string> lines = RecordLines(ReadText(image));
    ASSERT_GT(lines.size(), 200u);
    CPythonBoard board;
    ASSERT_TRUE(board.Start({"--records", dir.File("records.txt")}, dir.File("flash.bin")));
    const CLoaderRun run = RunLoader(Concat(board.Link(), {"--json", "program", image}));
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
    EXPECT_NE(run.LastOutLine().find(R"("verified":true)"), std::string::npos) << run.LastOutLine();
    const std::vector<std::string> received = RecordLines(ReadText(dir.File("records.txt")));
    EXPECT_EQ(received, lines);
    const std::vector<uint8_t> flash = ReadBinaryFile(dir.File("flash.bin"));
    EXPECT_TRUE(flash == PlaceLines(lines)) << "the board's flash is not the file's image";
  }
}

// A record under a 64 KiB base that runs on across 0x9D010000, re-blocked
// into 8-byte records: every byte lands where the file puts it, and the
// verify covers the file's image, not the shaped records'.
TEST(BoardReceives, ReblockedRecordAcrossSixtyFourKiBLandsWhereTheFilePutsIt) {
  CScratchDir dir;
  std::vector<uint8_t> data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string image = dir.File("across.hex");
  ASSERT_TRUE(CHexWriter().Linear(0x9D00).Data(0xFFF8, data).End().Save(image));
  for (const char* size : {"8", "5", "40"}) {
    SCOPED_TRACE(std::string("--record-size ") + size);
    CPythonBoard board;
    ASSERT_TRUE(board.Start({}, dir.File("flash.bin")));
    const CLoaderRun run = RunLoader(Concat(board.Link(), {"--json", "program", "--record-size", size, image}));
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
    const std::vector<uint8_t> flash = ReadBinaryFile(dir.File("flash.bin"));
    ASSERT_EQ(flash.size(), FLASH_IMAGE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 0xFFF8, flash.begin() + 0x10008), data);
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 8), std::vector<uint8_t>(8, 0xFF));
  }
}

/// Writes `flash` (the whole window) for the Python board's --load.
std::string SaveFlash(const CScratchDir& dir, const std::string& name, const std::vector<uint8_t>& flash) {
  const std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return path;
}

/// Changes three bytes of `flash` within [start, start + length) so that the
/// CRC-16 over that range stays what it was (the CRC is linear: the change's
/// own CRC must be 0).
void MakeCrcTwin(std::vector<uint8_t>& flash, size_t start, size_t length) {
  const size_t first = start + 100;
  const size_t second = start + length / 2;
  const size_t third = start + length - 7;
  const auto alone = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> change(length, 0);
    change[at - start] = value;
    return ComputeCrc16(change.data(), static_cast<uint32_t>(length));
  };
  const uint16_t target = alone(first, 0x5A);
  std::vector<uint16_t> thirds(256);
  for (int v = 0; v < 256; ++v) thirds[static_cast<size_t>(v)] = alone(third, static_cast<uint8_t>(v));
  for (int v = 1; v < 256; ++v) {
    const uint16_t need = static_cast<uint16_t>(target ^ alone(second, static_cast<uint8_t>(v)));
    for (int w = 1; w < 256; ++w) {
      if (thirds[static_cast<size_t>(w)] != need) continue;
      flash[first] ^= 0x5A;
      flash[second] ^= static_cast<uint8_t>(v);
      flash[third] ^= static_cast<uint8_t>(w);
      return;
    }
  }
  ADD_FAILURE() << "no CRC twin found";
}

// --if-changed against a board that does not hold the file's image although
// the CRC-16 over the file's range agrees (three bytes changed), and against
// one that holds the image but old data behind its range: both get the full
// run and end with the file's image in the whole window.
TEST(IfChanged, OneAgreeingCrcDoesNotPassForTheImage) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, 256, 16);  // 4 KiB from 0x9D000000
  const std::vector<uint8_t> wanted = PlaceLines(RecordLines(ReadText(image)));
  std::vector<uint8_t> twin = wanted;
  MakeCrcTwin(twin, 0, 4096);
  ASSERT_NE(twin, wanted);
  ASSERT_EQ(ComputeCrc16(twin.data(), 4096), ComputeCrc16(wanted.data(), 4096));
  std::vector<uint8_t> oldData = wanted;
  for (size_t i = 0x100000; i < 0x100040; ++i) oldData[i] = 0x00;
  const struct {
    const char* szName;
    std::vector<uint8_t> flash;
  } cases[] = {{"a CRC twin", twin}, {"old data behind the range", oldData}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    CPythonBoard board;
    ASSERT_TRUE(board.Start({"--load", SaveFlash(dir, "before.bin", c.flash)}, dir.File("after.bin")));
    const CLoaderRun run = RunLoader(Concat(board.Link(), {"program", image, "--if-changed"}));
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(board.Count("erase"), 1);
    EXPECT_NE(run.strErr.find("differs from the file's"), std::string::npos) << run.strErr;
    EXPECT_TRUE(ReadBinaryFile(dir.File("after.bin")) == wanted) << "the board does not hold the file's image";
  }
}

// An image whose CRC is 0x0000 (six bytes and their own CRC, high byte first)
// against a board whose verify reply carries no CRC bytes: nothing was
// compared, so it must never read as "Verification successfull".
TEST(HostileBoard, VerifyReplyWithoutItsCrcNeverVerifies) {
  CScratchDir dir;
  std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  const uint16_t crc = ComputeCrc16(data.data(), static_cast<uint32_t>(data.size()));
  data.push_back(static_cast<uint8_t>(crc >> 8));
  data.push_back(static_cast<uint8_t>(crc & 0xFF));
  const std::string image = dir.File("crc0.hex");
  ASSERT_TRUE(CHexWriter().Linear(0x9D00).Data(0, data).End().Save(image));
  const CLoaderRun info = RunLoader({"info", image});
  ASSERT_EQ(info.strOut, "start 0x9D000000 length 8 crc 0x0000\n");

  CPythonBoard board;
  ASSERT_TRUE(board.Start({"--verify-payload", ""}, dir.File("flash.bin")));
  const CLoaderRun verify = RunLoader(Concat(board.Link(), {"--timeout-scale", "0.05", "verify", image}));
  board.Stop();
  EXPECT_EQ(verify.nStatus, EXIT_NO_RESPONSE) << verify.strErr;
  // The log is on stderr: the sentence, then what was heard instead.
  const std::vector<std::string> lines = SplitLines(verify.strErr);
  ASSERT_GE(lines.size(), 2u) << verify.strErr;
  EXPECT_EQ(lines[lines.size() - 2], "No Response from the device. Operation failed");
  EXPECT_NE(lines.back().find("answered nothing outstanding (late, duplicated or too short)"), std::string::npos)
      << lines.back();
}

/// Whether the tty at `path` carries the exclusive flag that keeps every
/// later unprivileged open out.
bool IsExclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // root ignores the flag
  if (fd < 0) return true;
  int exclusive = 0;
  const bool known = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
  close(fd);
  return !known || exclusive != 0;
}

// The flag belongs to the tty, which a pty keeps while its other side is
// open: left behind, it made the next unprivileged run fail with EBUSY.
TEST(SerialExclusivity, IsClearedWhenTheLoaderEndsAndWhenItIsKilled) {
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {}, dir));
  const std::string pty = sim.LinkArgs()[1];
  for (int run = 0; run < 2; ++run) {
    const CLoaderRun version = RunLoader(Concat(sim.LinkArgs(), {"version"}));
    EXPECT_EQ(version.nStatus, 0) << version.strOut << version.strErr;
    EXPECT_FALSE(IsExclusive(pty));
  }

  // Ended by SIGTERM in the middle of a run (a silent board keeps it waiting).
  CBoardSim silent;
  ASSERT_TRUE(silent.Start(SimTransport::PTY, {"--silent"}, dir));
  const std::string silentPty = silent.LinkArgs()[1];
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, Concat(silent.LinkArgs(), {"version"})));
  for (int i = 0; i < 2000 && !IsExclusive(silentPty); ++i) usleep(1000);
  ASSERT_TRUE(IsExclusive(silentPty)) << "the loader never held the port";
  kill(loader.Pid(), SIGTERM);
  loader.Wait(LOADER_RUN_LIMIT_MS);
  EXPECT_FALSE(IsExclusive(silentPty));
  silent.Stop();
  sim.Stop();
}

// Two runs on the same pty by an ordinary user, as a developer does all day.
TEST(SerialExclusivity, TwoUnprivilegedRunsOnOnePtyBothSucceed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loader as another user";
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {}, dir));
  const std::string pty = sim.LinkArgs()[1];
  ASSERT_EQ(chmod(pty.c_str(), 0666), 0) << std::strerror(errno);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const CLoaderRun version = RunLoader({"--serial", pty, "version"});  // as root: only to be sure the board answers
    ASSERT_EQ(version.nStatus, 0);
    CChildProcess process;
    ASSERT_TRUE(process.Start(
        {SETPRIV_PATH, "--reuid=65534", "--regid=65534", "--clear-groups", LOADER_CLI_PATH, "--serial", pty, "version"},
        LoaderEnvironment()));
    EXPECT_EQ(process.Wait(LOADER_RUN_LIMIT_MS), 0) << process.Out() << process.Err();
  }
  sim.Stop();
}

// At 9600 baud a request of eleven 64-byte records takes longer on the wire
// than its 500 ms interval. Counted from when it was handed to the driver,
// every chunk went out twice and the run ended in "No Response".
TEST(SlowSerialLine, LongRecordsProgramAt9600Baud) {
  CScratchDir dir;
  std::vector<uint8_t> expected;
  const std::string image = WriteImage(dir, 24, 64, &expected);  // three program requests
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {"--baud", "9600", "--dump", dir.File("flash.bin")}, dir));
  const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"--baud", "9600", "program", image}));
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  const std::vector<std::string> lines = SplitLines(run.strErr);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Verification successfull"), lines.end()) << run.strErr;
  // Each request was sent once: no resend crossed its own reply.
  EXPECT_NE(sim.Errors().find(" program=3 "), std::string::npos) << sim.Errors();
  const std::vector<uint8_t> flash = ReadBinaryFile(dir.File("flash.bin"));
  ASSERT_GE(flash.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
}

// A file name in another encoding must not break the JSON lines.
TEST(JsonOutput, EveryLineParsesForANonUtf8FileName) {
  CScratchDir dir;
  const std::string name = dir.File("caf\xE9-\xFF.hex");  // Latin-1, and a byte no encoding uses
  for (const char* command : {"info", "verify"}) {
    SCOPED_TRACE(command);
    const CLoaderRun run = RunLoader({"--json", "--udp", "127.0.0.1:9", command, name});
    EXPECT_EQ(run.nStatus, 4);
    EXPECT_NE(run.strOut.find("caf\xEF\xBF\xBD-\xEF\xBF\xBD.hex"), std::string::npos) << run.strOut;  // U+FFFD each
    const std::string saved = dir.File("out.json");
    std::ofstream(saved, std::ios::binary) << run.strOut;
    CChildProcess check;
    ASSERT_TRUE(
        check.Start({PYTHON3_PATH, "-c",
                     "import json,sys\n"
                     "for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines(): json.loads(line)",
                     saved}));
    EXPECT_EQ(check.Wait(LOADER_RUN_LIMIT_MS), 0) << check.Err();
  }
}

}  // namespace

namespace {

// What stderr shows for a node the user may not open (the reason and the
// fix, then the not-found message) is what the JSON result says too.
TEST(JsonOutput, PermissionFailureKeepsTheReasonAndTheFix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loader as another user";
  CScratchDir dir;
  const std::string sys = dir.File("sys"), dev = dir.File("dev");
  std::filesystem::create_directories(sys + "/hidraw0/device");
  std::filesystem::create_directories(dev);
  std::ofstream(sys + "/hidraw0/device/uevent") << "HID_ID=0003:000004D8:0000003C\n";
  std::ofstream(dev + "/hidraw0") << "";
  ASSERT_EQ(chmod((dev + "/hidraw0").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  CChildProcess process;
  ASSERT_TRUE(process.Start({SETPRIV_PATH, "--reuid=65534", "--regid=65534", "--clear-groups", LOADER_CLI_PATH,
                             "--json", "--hid-sysfs-root", sys, "--hid-dev-root", dev, "version"},
                            LoaderEnvironment()));
  EXPECT_EQ(process.Wait(LOADER_RUN_LIMIT_MS), 3);
  const std::string denied =
      "Permission denied opening " + dev +
      "/hidraw0: Permission denied. Access comes from the udev rule 70-loader-hid.rules, which the loader package "
      "installs (from the source tree: sudo install -m 644 udev/70-loader-hid.rules /etc/udev/rules.d/). Reload the "
      "rules and apply them to a board already plugged in with: sudo udevadm control --reload && sudo udevadm "
      "trigger --subsystem-match=hidraw --action=change";
  const std::string notFound = "USB Device with VID= 0x4D8 and PID= 0x3C is not found";
  EXPECT_EQ(process.Err(), "");  // under --json, errors are JSON only
  EXPECT_NE(process.Out().find("\"message\":\"" + denied + "\\n" + notFound + "\""), std::string::npos)
      << process.Out();
}

}  // namespace
