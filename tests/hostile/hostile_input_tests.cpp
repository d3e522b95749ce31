// Hostile input: malformed HEX files, things that are no HEX file at all, and
// command lines a person gets wrong. Every one must end at once with its own
// clear sentence and exit status, and must not disturb a file loaded before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/loader_engine.h"
#include "tests/support/board_sim.h"
#include "tests/support/engine_peer.h"
#include "tests/support/loader_run.h"

namespace {

/// Generous: a refusal takes milliseconds.
constexpr int RUN_LIMIT_MS = 30000;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LINK = 3;
constexpr int EXIT_FILE_REFUSED = 4;
/// What CLI11 adds below every usage error.
const std::string USAGE_HINT = "Run with --help for more information.\n";

const std::string HOSTILE_DIR = std::string(LOADER_TEST_DATA_DIR) + "/hostile/";
const std::string WINDOW = "flash window 0x9D000000..0x9D4FFFFF";
const std::string NO_DATA = "no data record inside the flash window";

/// Runs `program` with `args` to its end, which a refusal reaches at once.
CLoaderRun RunBriefly(const std::string& program, const std::vector<std::string>& args) {
  return RunProgram(Concat({program}, args), {}, RUN_LIMIT_MS);
}

struct CRefusal {
  std::string strPath;    ///< a corpus file name, or an absolute path
  std::string strReason;  ///< LoadError() and the text after "loader: PATH: "
};

std::string PathOf(const CRefusal& refusal) {
  return refusal.strPath[0] == '/' ? refusal.strPath : HOSTILE_DIR + refusal.strPath;
}

/// The malformed corpus with the reason each must be refused for.
std::vector<CRefusal> Refusals(const std::string& folder) {
  return {
      {"truncated_line.hex", "line 3: byte count 16 disagrees with the 7 data bytes on the line"},
      {"truncated_last_line.hex", "line 3: odd number of hex digits"},
      {"odd_digits.hex", "line 2: odd number of hex digits"},
      {"bad_checksum.hex", "line 3: checksum mismatch"},
      {"wrong_byte_count.hex", "line 2: byte count 17 disagrees with the 16 data bytes on the line"},
      {"short_record.hex", "line 3: record too short"},
      {"unknown_type.hex", "line 3: unknown record type 06"},
      {"linear_wrong_length.hex", "line 1: record type 04 needs 2 data bytes, has 3"},
      {"not_hex_digit.hex", "line 2: 'G' is not a hex digit (column 10)"},
      {"nul_in_line.hex", "line 2: byte 0x00 is not a hex digit (column 10)"},
      {"no_colon.hex", "line 2: does not start with ':'"},
      {"huge_line.hex", "line 2: longer than a record can be (521 characters)"},
      // It begins with the ELF magic, so it is read as one.
      {"binary_garbage.hex", "malformed ELF: class 254 is neither 32-bit (1) nor 64-bit (2)"},
      {"empty.hex", NO_DATA},
      {"blank_lines.hex", NO_DATA},
      {"only_eof.hex", NO_DATA},
      {"boot_area_only.hex", NO_DATA},
      // CR-only line ends count lines as LF does.
      {"cr_only_bad_checksum.hex", "line 3: checksum mismatch"},
      {"above_window.hex", "line 2: data at 0x9D500000 lies outside the " + WINDOW},
      {"below_window.hex", "line 2: data at 0x9CFFFFF0 lies outside the " + WINDOW},
      {"runs_past_window.hex", "line 2: data at 0x9D4FFFF8 runs past the end of the " + WINDOW},
      {"segment_outside_window.hex", "line 4: data at 0x80010000 lies outside the " + WINDOW},
      {"missing.hex", "cannot open " + HOSTILE_DIR + "missing.hex: No such file or directory"},
      {folder, "cannot open " + folder + ": Is a directory"},
      {"/dev/null", "cannot open /dev/null: not a regular file"},
      // Endless: refused before anything is read.
      {"/dev/zero", "cannot open /dev/zero: not a regular file"},
  };
}

TEST(HostileHex, InfoRefusesEachFileWithItsReason) {
  CScratchDir dir;
  for (const CRefusal& refusal : Refusals(dir.Path())) {
    SCOPED_TRACE(refusal.strPath);
    const std::string path = PathOf(refusal);
    const CLoaderRun run = RunBriefly(LOADER_CLI_PATH, {"info", path});
    EXPECT_EQ(run.nStatus, EXIT_FILE_REFUSED);
    // The file is named once: a reason that names it already stands alone.
    const bool named = refusal.strReason.rfind("cannot open ", 0) == 0;
    EXPECT_EQ(run.strErr, "loader: " + (named ? "" : path + ": ") + refusal.strReason + "\n");
    EXPECT_EQ(run.strOut, "");
  }
}

TEST(HostileHex, CrOnlyLineEndsGiveTheSameImageAsLf) {
  const CLoaderRun lf = RunBriefly(LOADER_CLI_PATH, {"info", HOSTILE_DIR + "lf.hex"});
  const CLoaderRun cr = RunBriefly(LOADER_CLI_PATH, {"info", HOSTILE_DIR + "cr_only.hex"});
  EXPECT_EQ(lf.nStatus, 0) << lf.strErr;
  EXPECT_EQ(lf.strOut, "start 0x9D000000 length 32 crc 0xD2FF format hex\n");
  EXPECT_EQ(cr.nStatus, 0) << cr.strErr;
  EXPECT_EQ(cr.strOut, lf.strOut);
}

struct CImageState {
  uint32_t nStart = 0;
  uint32_t nLength = 0;
  uint16_t nCrc = 0;
  int32_t nTotalLines = 0;
  std::string strPath;
  std::vector<uint8_t> records;  ///< every record handed out, back to back
  std::vector<uint8_t> flash;    ///< the built image over its range

  bool operator==(const CImageState&) const = default;
};

CImageState Snapshot(CLoaderEngine& engine) {
  CHexImage& image = Peer(engine).HexImage();
  CImageState state;
  image.BuildImage(&state.nStart, &state.nLength, &state.nCrc);
  EXPECT_EQ(engine.ImageCrc(), state.nCrc);
  state.nTotalLines = image.m_nTotalLines.load();
  state.strPath = image.Path();
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  EXPECT_TRUE(image.Rewind());
  for (uint16_t n; (n = image.ReadRecord(buffer, RECORD_READ_LIMIT)) != 0;)
    state.records.insert(state.records.end(), buffer, buffer + n);
  const uint8_t* flash = CHexImage::FlashImage() + (state.nStart - FLASH_IMAGE_BASE);
  state.flash.assign(flash, flash + state.nLength);
  return state;
}

TEST(HostileHex, RefusedLoadLeavesTheEarlierFileInUse) {
  CScratchDir dir;
  CLoaderEngine engine;
  ASSERT_TRUE(engine.LoadHexFile(std::string(LOADER_TEST_DATA_DIR) + "/sample.hex")) << engine.HexLoadError();
  const CImageState before = Snapshot(engine);
  ASSERT_GT(before.nLength, 0u);
  for (const CRefusal& refusal : Refusals(dir.Path())) {
    SCOPED_TRACE(refusal.strPath);
    EXPECT_FALSE(engine.LoadHexFile(PathOf(refusal)));
    EXPECT_EQ(engine.HexLoadError(), refusal.strReason);
    EXPECT_TRUE(Peer(engine).HexImage().IsLoaded());
    EXPECT_TRUE(Snapshot(engine) == before);
  }
}

// The reader must not wait in open() for a writer that never comes.
TEST(HostileHex, FifoIsRefusedWithoutWaitingForAWriter) {
  CScratchDir dir;
  const std::string fifo = dir.File("image.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const CLoaderRun run = RunBriefly(LOADER_CLI_PATH, {"info", fifo});
  EXPECT_EQ(run.nStatus, EXIT_FILE_REFUSED);
  EXPECT_EQ(run.strErr.rfind("loader: cannot open " + fifo + ": ", 0), 0u) << run.strErr;
}

// --- command-line misuse ----------------------------------------------------------

struct CMisuse {
  std::string strProgram;
  std::vector<std::string> args;
  int nStatus;
  std::string strOut;
  std::string strErr;
};

std::string LoaderUsage(const std::string& message) { return "loader: " + message + "\n" + USAGE_HINT; }

/// What help asked for under --json prints: a usage result, in JSON.
const std::string JSON_HELP_REFUSED =
    R"({"event":"result","outcome":"usage","exit":2,"verified":false,"message":"help is text, not JSON: leave )"
    R"j(out --json to read it (e.g. loader help program)","step":"","detail":""})j"
    "\n";
std::string SimUsage(const std::string& message) { return "board-sim: " + message + "\n(see board-sim --help)\n"; }

TEST(CommandLineMisuse, GivesAUsageMessageOrTheLinkMessage) {
  const std::string loader = LOADER_CLI_PATH;
  const std::string sim = BOARD_SIM_PATH;
  const std::string notLoopback = "is not a loopback address; the board binds 127.0.0.0/8 only";
  const std::vector<CMisuse> cases = {
      {loader, {"--bogus", "version"}, EXIT_USAGE, "", LoaderUsage("The following argument was not expected: --bogus")},
      {loader, {"version", "extra"}, EXIT_USAGE, "", LoaderUsage("The following argument was not expected: extra")},
      {loader,
       {"version", "40", "--recrod-size"},
       EXIT_USAGE,
       "",
       LoaderUsage("The following arguments were not expected: 40 --recrod-size; did you mean '--record-size'?")},
      // A command's own option given before the command.
      {loader,
       {"--record-size", "8", "program", "fw.hex"},
       EXIT_USAGE,
       "",
       LoaderUsage("The following arguments were not expected: --record-size 8; --record-size is an option of "
                   "program or write and goes after the command: loader program FILE --record-size")},
      {loader,
       {"--watch", "program", "fw.hex"},
       EXIT_USAGE,
       "",
       LoaderUsage("The following argument was not expected: --watch; --watch is an option of program and goes "
                   "after the command: loader program FILE --watch")},
      {loader, {"program"}, EXIT_USAGE, "", LoaderUsage("FILE is required")},
      {loader, {"--serial"}, EXIT_USAGE, "", LoaderUsage("--serial: 1 required DEVICE missing")},
      {loader, {"--udp"}, EXIT_USAGE, "", LoaderUsage("--udp: 1 required HOST[:PORT] missing")},
      {loader,
       {"--udp", "127.0.0.1:99999", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--udp: expected HOST[:PORT] with a port of 1 to 65535, got \"127.0.0.1:99999\"")},
      // Help is text: under --json it is refused, in JSON, never printed.
      {loader,
       {"--json", "help", "program"},
       EXIT_USAGE,
       JSON_HELP_REFUSED,
       ""},
      {loader,
       {"--json", "program", "--help"},
       EXIT_USAGE,
       JSON_HELP_REFUSED,
       ""},
      // A malformed address is refused from its text, never looked up as a name
      // (in the loopback range, so that a check that let one through sends nowhere).
      {loader,
       {"--udp", "127.1.2.3.4", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--udp: \"127.1.2.3.4\" is not an IPv4 address; give four numbers of 0 to 255 separated by dots "
                   "(e.g. --udp 192.0.2.7) or a host name")},
      {loader,
       {"--json", "--udp", "127.1.2:7", "version"},
       EXIT_USAGE,
       R"({"event":"result","outcome":"usage","exit":2,"verified":false,"message":"--udp: \"127.1.2\" is not an )"
       R"(IPv4 address; give four numbers of 0 to 255 separated by dots (e.g. --udp 192.0.2.7) or a host name",)"
       R"("step":"","detail":""})"
       "\n",
       ""},
      {loader,
       {"--usb", "zz:1", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--usb: expected hexadecimal VID:PID, e.g. 4D8:3C, got \"zz:1\"")},
      {loader,
       {"--serial", "/nonexistent/tty", "--baud", "1234", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--baud: 1234 not in {9600,19200,38400,57600,115200}")},
      {loader, {"--baud", "9600", "version"}, EXIT_USAGE, "", LoaderUsage("--baud requires --serial")},
      {loader,
       {"--json", "--bogus", "version"},
       EXIT_USAGE,
       R"({"event":"result","outcome":"usage","exit":2,"verified":false,)"
       R"("message":"The following argument was not expected: --bogus","step":"","detail":""})"
       "\n",
       ""},
      {loader,
       {"--serial", "/nonexistent/tty", "version"},
       EXIT_LINK,
       "",
       "loader: Not able to open com port!\ncannot open /nonexistent/tty: No such file or directory; 'loader list' "
       "shows the "
       "serial ports present\n--wait SECONDS waits for /nonexistent/tty to appear\n"},
      // An empty value (an unset variable in a script) never falls back to
      // some port, address or device: refused before anything is opened.
      {loader,
       {"--serial", "", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--serial: the device is empty; name the port, e.g. --serial /dev/ttyUSB0")},
      {loader,
       {"version", "--serial", " "},
       EXIT_USAGE,
       "",
       LoaderUsage("--serial: the device is empty; name the port, e.g. --serial /dev/ttyUSB0")},
      {loader,
       {"--udp", "", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--udp: the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7")},
      {loader,
       {"--usb=", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--usb: the IDs are empty; give VID:PID, e.g. --usb 4D8:3C, or --usb alone for the default")},
      {loader,
       {"--udp", "::1", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--udp: the board's address must be IPv4 (HOST[:PORT]), got \"::1\"")},
      {loader,
       {"--udp", "[::1]:6234", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--udp: the board's address must be IPv4 (HOST[:PORT]), got \"[::1]:6234\"")},
      {loader,
       {"--timeout-scale", "nan", "--udp", "127.0.0.1", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--timeout-scale: expected a number from 0.01 to 1000, got 'nan'")},
      // The parser's own words never reach the user.
      {loader,
       {"--timeout-scale", "abc", "--udp", "127.0.0.1", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--timeout-scale: expected a number from 0.01 to 1000, got 'abc'")},
      {loader,
       {"--wait", "-1", "--udp", "127.0.0.1", "version"},
       EXIT_USAGE,
       "",
       LoaderUsage("--wait: expected a number from 0 to 1000000, got '-1'")},
      // Refused before it binds: no banner, so no loader could ever reach it.
      {sim, {"--udp", "192.0.2.1:5000"}, EXIT_USAGE, "", "board-sim: --udp: 192.0.2.1 " + notLoopback + "\n"},
      {sim, {"--udp", "0.0.0.0:0"}, EXIT_USAGE, "", "board-sim: --udp: 0.0.0.0 " + notLoopback + "\n"},
      {sim, {"--udp", "127.0.0.1:70000"}, EXIT_USAGE, "", "board-sim: --udp: bad port '70000'\n"},
      {sim, {"--udp"}, EXIT_USAGE, "", SimUsage("--udp: expected ADDR[:PORT]")},
      {sim, {}, EXIT_USAGE, "", SimUsage("give exactly one of --udp, --pty, --tty, --hid-tree, --hid-gadget")},
      {sim,
       {"--pty", "--udp", "127.0.0.1:0"},
       EXIT_USAGE,
       "",
       SimUsage("give exactly one of --udp, --pty, --tty, --hid-tree, --hid-gadget")},
      {sim, {"--pty", "--bogus"}, EXIT_USAGE, "", SimUsage("unknown option '--bogus'")},
      {sim, {"--pty", "--drop-every", "x"}, EXIT_USAGE, "", SimUsage("--drop-every: expected a number, got 'x'")},
  };
  for (const CMisuse& misuse : cases) {
    std::string trace = misuse.strProgram.substr(misuse.strProgram.rfind('/') + 1);
    for (const std::string& arg : misuse.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    const CLoaderRun run = RunBriefly(misuse.strProgram, misuse.args);
    EXPECT_EQ(run.nStatus, misuse.nStatus);
    EXPECT_EQ(run.strOut, misuse.strOut);
    EXPECT_EQ(run.strErr, misuse.strErr);
  }
}

// No command at all: what the loader can do, as a usage error.
// What people read of the help holds none of the parser's own labels, and
// both ways of asking for a command's help give the same text.
TEST(CommandLineMisuse, HelpSpeaksTheLoadersWords) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help", "program"}}) {
    const CLoaderRun run = RunLoader(args);
    EXPECT_EQ(run.nStatus, 0);
    for (const char* leftover : {"TEXT", "REQUIRED", "Excludes:", "FLOAT", "[0 - ", "e+06"})
      EXPECT_EQ(run.strOut.find(leftover), std::string::npos) << leftover << " in\n" << run.strOut;
  }
  EXPECT_EQ(RunLoader({"help", "program"}).strOut, RunLoader({"program", "--help"}).strOut);
}

TEST(CommandLineMisuse, NoCommandListsTheCommands) {
  const CLoaderRun run = RunBriefly(LOADER_CLI_PATH, {});
  EXPECT_EQ(run.nStatus, EXIT_USAGE);
  EXPECT_EQ(run.strOut, "");
  EXPECT_EQ(run.strErr.rfind("loader: no command given\nUsage: loader [OPTIONS] COMMAND [FILE] [OPTIONS]\n", 0), 0u)
      << run.strErr;
  EXPECT_NE(run.strErr.find("\n  program FILE  "), std::string::npos) << run.strErr;
}

// A misspelt command is named, not only reported as a missing command.
TEST(CommandLineMisuse, UnknownCommandIsNamed) {
  const CLoaderRun run = RunBriefly(LOADER_CLI_PATH, {"porgram", "image.hex"});
  EXPECT_EQ(run.nStatus, EXIT_USAGE);
  EXPECT_NE(run.strErr.find("porgram"), std::string::npos) << run.strErr;
}

}  // namespace
