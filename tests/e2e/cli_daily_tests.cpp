// The command line as people use it every day, run as a program: waiting for
// a board that is not there yet, Ctrl-C and the other signals, settings from
// the environment and a config file, choosing one of several boards, what
// `list`, `doctor` and -vv show. The independent board (tests/support/
// python_board.py, a board of its own make in Python) is used where the
// loader's behaviour must not rest on board-sim's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "tests/support/loader_run.h"
#include "tests/e2e/test_image.h"
#include "tests/support/python_board.h"

namespace {

const std::vector<std::string> NO_PROGRESS = {"--progress", "none"};

/// A loopback UDP port that nothing listens on (it was free a moment ago).
uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

/// Reads `process`'s stdout (JSON events) until a line starting with `prefix`.
bool WaitForEvent(CChildProcess& process, const std::string& prefix, std::string* line = nullptr) {
  std::string text;
  while (process.ReadLine(&text, LOADER_RUN_LIMIT_MS)) {
    if (text.rfind(prefix, 0) != 0) continue;
    if (line != nullptr) *line = text;
    return true;
  }
  return false;
}

// --- waiting for the board -----------------------------------------------------

// Started before the board comes up, the loader waits for it, says so once,
// and goes on when it answers.
TEST(Wait, UdpBoardThatComesUpLater) {
  const uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, {"--udp", endpoint, "--wait", "10", "--json", "version"}));
  std::string waiting;
  ASSERT_TRUE(WaitForEvent(loader, R"({"event":"waiting")", &waiting)) << loader.Err();
  EXPECT_EQ(waiting, R"({"event":"waiting","kind":"udp","target":")" + endpoint +
                         R"(","text":"waiting for the board at )" + endpoint +
                         " \u2014 put the board into its bootloader (Ctrl-C to stop)\"}");
  // The port was free when it was chosen, but a loader of a test running
  // beside this one may take it for a moment as its own ephemeral port.
  auto board = std::make_unique<CPythonBoard>();
  for (int tries = 1; !board->Start({}, {}, port) && tries < 20; ++tries) {
    board = std::make_unique<CPythonBoard>();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(board->Endpoint().empty()) << "no board could take " << endpoint;
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 0) << loader.Err();
  board->Stop();
  EXPECT_NE(loader.Out().find(R"({"event":"version","major":2,"minor":0})"), std::string::npos) << loader.Out();

  // A board that never comes: the connect's failure once the wait is over.
  const CLoaderRun late = RunLoader({"--udp", endpoint, "--wait", "0.5", "--timeout-scale", "0.05", "version"});
  EXPECT_EQ(late.nStatus, 5);
  const std::vector<std::string> lines = late.ErrLines();
  ASSERT_EQ(lines.size(), 3u) << late.strErr;
  EXPECT_EQ(lines[0],
            "waiting for the board at " + endpoint + " \u2014 put the board into its bootloader (Ctrl-C to stop)");
  EXPECT_EQ(lines[1], "No Response from the device. Operation failed");
  EXPECT_EQ(lines[2].rfind("no answer from the board at " + endpoint + " while waiting ", 0), 0u) << lines[2];
}

// A serial port named by a path that appears later, in a folder that does
// not exist yet either (as /dev/serial/by-id before the first adapter).
TEST(Wait, SerialPathThatAppearsLater) {
  CScratchDir dir;
  const std::string byId = dir.File("by-id");
  const std::string port = byId + "/usb-Board_1234-if00";
  CChildProcess loader;
  ASSERT_TRUE(StartLoader(loader, Concat({"--serial", port, "--wait", "10"}, Concat(NO_PROGRESS, {"version"}))));
  std::string line;
  ASSERT_TRUE(loader.ReadErrLine(&line, LOADER_RUN_LIMIT_MS));
  EXPECT_EQ(line, "waiting for " + port + " \u2014 put the board into its bootloader (Ctrl-C to stop)");
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::PTY, {}, dir));
  ASSERT_TRUE(std::filesystem::create_directory(byId));
  std::filesystem::create_symlink(sim.LinkArgs()[1], port);
  EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 0) << loader.Err();
  sim.Stop();
  EXPECT_EQ(loader.Out(), "2.0\n");
}

// A hidraw node that appears later; then one that the user may not open
// yet (udev sets its mode just after the kernel made it): tried again, and
// given up on with its reason when it stays shut.
TEST(Wait, UsbNodeThatAppearsLaterAndOneThatOpensLate) {
  CScratchDir dir;
  {
    const std::string tree = dir.File("hid");
    const std::vector<std::string> roots = {"--hid-sysfs-root", tree + "/sys/class/hidraw", "--hid-dev-root",
                                            tree + "/dev"};
    CChildProcess loader;
    ASSERT_TRUE(StartLoader(loader, Concat(roots, Concat(NO_PROGRESS, {"--usb", "--wait", "10", "version"}))));
    std::string line;
    ASSERT_TRUE(loader.ReadErrLine(&line, LOADER_RUN_LIMIT_MS));
    EXPECT_EQ(line, "waiting for USB HID 04D8:003C \u2014 put the board into its bootloader (Ctrl-C to stop)");
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::HID, {}, dir));
    EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), 0) << loader.Err();
    sim.Stop();
    EXPECT_EQ(loader.Out(), "2.0\n");
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loader as another user";
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::HID, {}, dir));
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string node = sim.DevRoot() + "/hidraw0";
  const std::string target = std::filesystem::canonical(node).string();
  const std::vector<std::string> nobody = {SETPRIV_PATH, "--reuid=65534", "--regid=65534", "--clear-groups",
                                           LOADER_CLI_PATH};
  const std::vector<std::string> args = Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"--wait", "10", "version"}));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  CChildProcess shut;
  ASSERT_TRUE(shut.Start(Concat(nobody, args), LoaderEnvironment()));
  EXPECT_EQ(shut.Wait(LOADER_RUN_LIMIT_MS), 3);
  EXPECT_NE(shut.Err().find("Permission denied opening " + node), std::string::npos) << shut.Err();
  CChildProcess late;
  ASSERT_TRUE(late.Start(Concat(nobody, args), LoaderEnvironment()));
  std::string line;
  ASSERT_TRUE(late.ReadErrLine(&line, LOADER_RUN_LIMIT_MS));  // it is waiting: the node is there but shut
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(late.Wait(LOADER_RUN_LIMIT_MS), 0) << late.Err();
  EXPECT_EQ(late.Out(), "2.0\n");
  sim.Stop();
}

// --- interrupts ------------------------------------------------------------------

// A signal in the middle of a step: the run stops, the link closes, the
// board's state is said, and the exit status tells the signal.
TEST(Interrupt, StopsTheRunAndSaysWhatTheBoardHolds) {
  CScratchDir dir;
  const CTestImage image = MakeImage(dir, 400 * 16, 16);  // 37 program requests
  const std::string resume =
      "the flash holds a partial image; run 'loader program --resume " + image.strPath + "' to go on";
  const struct {
    int signo;
    bool bJson;
    std::vector<std::string> faults;  ///< of the independent board; a slow erase needs board-sim
    const char* step;
    int nStatus;
    std::string message;
  } cases[] = {
      {SIGINT, false, {"--write-ms", "40"}, "program", 130, resume},
      {SIGINT, true, {"--write-ms", "40"}, "program", 130, resume},
      {SIGTERM, true, {"--write-ms", "40"}, "program", 143, resume},
      {SIGHUP, true, {"--write-ms", "40"}, "program", 129, resume},
      {SIGINT,
       true,
       {},
       "erase",
       130,
       "interrupted during erase: the flash may be partly erased; run 'loader program' again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.bJson ? " json " : " text ") + c.step);
    const bool erase = std::string(c.step) == "erase";
    CPythonBoard board;
    CBoardSim slowErase;
    if (erase)
      ASSERT_TRUE(slowErase.Start(SimTransport::UDP, {"--erase-ms", "3000"}, dir));
    else
      ASSERT_TRUE(board.Start(c.faults));
    const std::vector<std::string> link = erase ? slowErase.LinkArgs() : board.Link();
    // Into the step, with a request outstanding.
    CChildProcess loader;
    const std::vector<std::string> output = c.bJson ? std::vector<std::string>{"--json"} : NO_PROGRESS;
    ASSERT_TRUE(StartLoader(loader, Concat(link, Concat(output, {"program", image.strPath}))));
    if (c.bJson) {
      ASSERT_TRUE(
          WaitForEvent(loader, std::string(R"({"event":"step","step":")") + c.step + R"(","state":"started"})"));
    } else {
      std::string line;
      while (loader.ReadErrLine(&line, LOADER_RUN_LIMIT_MS) && line != "Flash Erased") {
      }
    }
    usleep(150 * 1000);
    loader.Signal(c.signo);
    EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), c.nStatus) << loader.Err();
    if (erase)
      slowErase.Stop();
    else
      board.Stop();
    if (c.bJson) {
      const std::vector<std::string> lines = SplitLines(loader.Out());
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind(R"({"event":"result","outcome":"interrupted","exit":)" + std::to_string(c.nStatus) +
                                       R"(,"verified":false,"message":"interrupted during )",
                                   0),
                0u)
          << lines.back();
      EXPECT_NE(lines.back().find(c.message + "\",\"step\":\"" + c.step + "\""), std::string::npos) << lines.back();
    } else {
      const std::regex message("loader: interrupted during programming after ([0-9,]+) of 402 records: " + c.message);
      std::smatch m;
      const std::string last = SplitLines(loader.Err()).back();
      EXPECT_TRUE(std::regex_match(last, m, message)) << loader.Err();
    }
  }
}

// The first request to stop is only recorded, so that the program can stop
// cleanly; a second one ends the process at once, by the first signal.
TEST(Interrupt, ASecondSignalEndsTheProcessAtOnce) {
  for (const int first : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(first));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      const int out = pipeFds[1];
      InstallInterruptHandlers([out] { (void)!write(out, "1", 1); }, [out] { (void)!write(out, "2", 1); });
      (void)!write(out, "R", 1);
      for (;;) pause();  // a clean stop that never finishes
    }
    close(pipeFds[1]);
    char seen = 0;
    ASSERT_EQ(read(pipeFds[0], &seen, 1), 1);
    ASSERT_EQ(seen, 'R');
    kill(child, first);
    ASSERT_EQ(read(pipeFds[0], &seen, 1), 1);
    EXPECT_EQ(seen, '1');
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended by the first signal";
    kill(child, SIGINT);
    ASSERT_EQ(read(pipeFds[0], &seen, 1), 1);
    EXPECT_EQ(seen, '2');
    // Ended by the first signal, which a shell shows as 128 + that signal.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), first);
    close(pipeFds[0]);
  }
}

// --- frames and counters -----------------------------------------------------------

TEST(Verbose, EveryFrameBothWaysWithItsCommandSendCountAndTiming) {
  CPythonBoard board;
  ASSERT_TRUE(board.Start());
  const CLoaderRun run = RunLoader(Concat(board.Link(), Concat(NO_PROGRESS, {"-vv", "erase"})));
  board.Stop();
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  const std::regex sent(R"( *[0-9]+\.[0-9]{6} > (version|erase) +send 1/(30|3)  [0-9]+ bytes ( [0-9A-F]{2})+)");
  const std::regex received(
      R"( *[0-9]+\.[0-9]{6} < (version|erase) +reply [0-9]+\.[0-9]{2} ms after send 1  [0-9]+ bytes ( [0-9A-F]{2})+)");
  std::vector<std::string> frames;
  for (const std::string& line : run.ErrLines()) {
    std::smatch m;
    if (std::regex_match(line, m, sent)) frames.push_back("> " + std::string(m[1]));
    if (std::regex_match(line, m, received)) frames.push_back("< " + std::string(m[1]));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"> version", "< version", "> erase", "< erase"})) << run.strErr;
  // Right after each '<' line, the frame as it arrived: SOH, the escaped
  // body and CRC, EOT. Unescaped and without its CRC it is the '<' line's body.
  const std::vector<std::string> lines = run.ErrLines();
  int raw = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, received)) continue;
    ASSERT_LT(i + 1, lines.size());
    const std::regex asReceived(
        R"( *[0-9]+\.[0-9]{6} = (version|erase) +as received  ([0-9]+) bytes ((?: [0-9A-F]{2})+))");
    std::smatch r;
    ASSERT_TRUE(std::regex_match(lines[i + 1], r, asReceived)) << lines[i + 1];
    std::vector<unsigned> wire;
    std::istringstream hex(r[3]);
    for (unsigned b; hex >> std::hex >> b;) wire.push_back(b);
    EXPECT_EQ(std::to_string(wire.size()), std::string(r[2]));
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire.front(), 0x01u);
    EXPECT_EQ(wire.back(), 0x04u);
    std::string body;
    for (size_t k = 1; k + 1 < wire.size(); ++k) {
      if (wire[k] == 0x10) ++k;
      char two[4];
      std::snprintf(two, sizeof two, " %02X", wire[k]);
      body += two;
    }
    const std::string decoded = lines[i].substr(lines[i].find(" bytes ") + 7);
    EXPECT_EQ(body.substr(0, body.size() - 6), decoded) << lines[i] << "\n" << lines[i + 1];
    ++raw;
  }
  EXPECT_EQ(raw, 2) << run.strErr;
  // -v's own lines: each step's timing, then the counters.
  EXPECT_NE(run.strErr.find("\nerase: done in "), std::string::npos) << run.strErr;
  EXPECT_NE(run.strErr.find("\nlink counters: 2 requests, 2 sends (0 resends), 0 timeouts; "), std::string::npos)
      << run.strErr;

  // A resend shows as the request's second send; --trace keeps the frames
  // off stderr.
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--drop-every", "2"}, dir));
  const std::string trace = dir.File("frames.txt");
  const CLoaderRun dropped =
      RunLoader(Concat(sim.LinkArgs(), Concat(NO_PROGRESS, {"--timeout-scale", "0.05", "--trace", trace, "erase"})));
  sim.Stop();
  EXPECT_EQ(dropped.nStatus, 0) << dropped.strErr;
  EXPECT_EQ(dropped.strErr, "Device connected\nBootloader Firmware Version: 2.0\nFlash Erased\n");
  std::ifstream file(trace);
  const std::string frames2((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Which request loses its datagram depends on how late the board's
  // replies come on a busy machine; one of them is sent twice.
  EXPECT_TRUE(std::regex_search(frames2, std::regex(R"(> (version|erase) +send 2/(30|3) )"))) << frames2;
  EXPECT_TRUE(std::regex_search(frames2, std::regex(R"(< (version|erase) +reply [0-9.]+ ms after send 2 )")))
      << frames2;
}

// --- settings ---------------------------------------------------------------------

TEST(Settings, EnvironmentAloneSelectsTheLinkAndNamesIt) {
  CPythonBoard board;
  ASSERT_TRUE(board.Start());
  const CLoaderRun run = RunLoader(Concat(NO_PROGRESS, {"version"}), {"LOADER_UDP=" + board.Endpoint()});
  board.Stop();
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "2.0\n");
  ASSERT_FALSE(run.ErrLines().empty());
  EXPECT_EQ(run.ErrLines().front(), "link UDP " + board.Endpoint() + " (from LOADER_UDP)");
}

// The command line wins over the environment, the environment over the
// config file; `loader config` says what is in effect and where it came from.
TEST(Settings, CommandLineOverEnvironmentOverConfigFile) {
  CScratchDir dir;
  const std::string folder = dir.File("config");
  const std::string file = folder + "/loader/config.ini";
  WriteText(file, "# the bench's board\nserial = /dev/ttyACM7\nbaud = 57600\ntimeout-scale = 2\n");
  const std::string home = "XDG_CONFIG_HOME=" + folder;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<std::string> rows;  ///< leading rows of `loader config`
  } cases[] = {
      {{},
       {home},
       {"link           serial                   (" + file + ")",
        "usb            04D8:003C                (default) not used: the link is serial",
        "serial         /dev/ttyACM7             (" + file + ")", "udp            -",
        "baud           57600                    (" + file + ")"}},
      {{}, {home, "LOADER_UDP=127.0.0.1:7000"}, {"link           udp                      (LOADER_UDP)"}},
      {{"--usb"},
       {home, "LOADER_UDP=127.0.0.1:7000", "LOADER_USB=4d8:3d"},
       {"link           usb                      (command line)",
        "usb            04D8:003D                (LOADER_USB)"}},
      {{"--serial", "/dev/ttyUSB3"},
       {home, "LOADER_BAUD=9600"},
       {"link           serial                   (command line)",
        "usb            04D8:003C                (default) not used: the link is serial",
        "serial         /dev/ttyUSB3             (command line)", "udp            -",
        "baud           9600                     (LOADER_BAUD)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.back());
    const CLoaderRun run = RunLoader(Concat(c.args, {"config"}), c.environment);
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    const std::vector<std::string> lines = run.OutLines();
    ASSERT_GE(lines.size(), c.rows.size()) << run.strOut;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.rows.size())), c.rows)
        << run.strOut;
  }
  const CLoaderRun config = RunLoader({"config"}, {home});
  EXPECT_NE(config.strOut.find("timeout-scale  2                        (" + file + ")"), std::string::npos)
      << config.strOut;
  EXPECT_NE(config.strOut.find("config-file    " + file + " (default) read"), std::string::npos) << config.strOut;
  const CLoaderRun json = RunLoader({"--json", "config"}, {home});
  EXPECT_NE(json.strOut.find(R"({"event":"setting","name":"serial","value":"/dev/ttyACM7","source":")" + file +
                             R"(","note":""})"),
            std::string::npos)
      << json.strOut;
}

TEST(Settings, RefusesWhatCannotBeMeant) {
  CScratchDir dir;
  const std::string file = dir.File("bench.ini");
  WriteText(file, "seriall = /dev/ttyUSB0\n");
  const std::string bare = dir.File("bare.ini");
  std::ofstream(bare) << "# the port\nserial\n";
  const std::string twoLinks = dir.File("two.ini");
  WriteText(twoLinks, "serial = /dev/ttyUSB0\nudp = 127.0.0.1:7000\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string message;
  } cases[] = {
      {{"version"},
       {"LOADER_SERIAL=/dev/ttyUSB0", "LOADER_UDP=127.0.0.1"},
       "LOADER_SERIAL and LOADER_UDP are both set; unset one of them"},
      // What an unset variable in a script gives: never a default link.
      {{"version"}, {"LOADER_SERIAL="}, "LOADER_SERIAL is set but empty; give a value or remove it"},
      {{"version"},
       {"LOADER_BAUD=1234", "LOADER_SERIAL=/dev/ttyUSB0"},
       "LOADER_BAUD: 1234 not in {9600,19200,38400,57600,115200}"},
      {{"--config", file, "version"},
       {},
       file + ": unknown setting 'seriall'; did you mean 'serial'? (settings: usb, serial, baud, udp, device, "
              "serial-number, timeout-scale, progress)"},
      // A key without its value would read as "true": the device "true".
      {{"--config", bare, "version"}, {}, bare + ": line 2: 'serial' has no value; write serial = VALUE"},
      {{"--config", twoLinks, "version"}, {}, twoLinks + ": serial and udp name two links; keep one"},
      {{"--config", dir.File("none.ini"), "version"},
       {},
       "cannot read the config file " + dir.File("none.ini") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CLoaderRun run = RunLoader(c.args, c.environment);
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strErr, "loader: " + c.message + "\nRun with --help for more information.\n");
  }
  // `loader config` is how such a file is diagnosed: it shows every row and
  // says what is wrong, and still fails.
  const CLoaderRun config = RunLoader({"--config", twoLinks, "config"});
  EXPECT_EQ(config.nStatus, 2);
  const std::string problem = twoLinks + ": serial and udp name two links; keep one";
  EXPECT_EQ(config.strErr, "loader: " + problem + "\n");
  const std::vector<std::string> rows = config.OutLines();
  ASSERT_EQ(rows.size(), 10u) << config.strOut;
  EXPECT_EQ(rows[0], "link           serial                   (" + twoLinks + ") " + problem);
  EXPECT_EQ(rows[2], "serial         /dev/ttyUSB0             (" + twoLinks + ")");
  EXPECT_EQ(rows[3], "udp            127.0.0.1:7000           (" + twoLinks + ") not used: the link is serial");
  const CLoaderRun json = RunLoader({"--json", "--config", twoLinks, "config"});
  EXPECT_EQ(json.nStatus, 2);
  EXPECT_TRUE(json.strErr.empty()) << json.strErr;
  EXPECT_NE(json.strOut.find(R"("outcome":"usage","exit":2,"verified":false,"message":")" + problem + "\""),
            std::string::npos)
      << json.strOut;
}

// --- several boards, list -----------------------------------------------------------

/// Two boards with the same IDs under one fake tree, as two identical boards
/// on one hub: serial numbers AAA (version 2.0) and BBB (version 3.0).
class TwoBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_first.Start(SimTransport::HID, {}, m_firstDir));
    ASSERT_TRUE(m_second.Start(SimTransport::HID, {"--version", "3.0"}, m_secondDir));
    const CBoardSim* sims[] = {&m_first, &m_second};
    for (int i = 0; i < 2; ++i) {
      const std::string name = "hidraw" + std::to_string(i);
      WriteText(Sysfs() + "/" + name + "/device/uevent",
                "HID_ID=0003:000004D8:0000003C\nHID_NAME=Simulated Bootloader\nHID_UNIQ=" +
                    std::string(i == 0 ? "AAA" : "BBB") + "\n");
      std::filesystem::create_directories(Dev());
      std::filesystem::create_symlink(sims[i]->DevRoot() + "/hidraw0", Dev() + "/" + name);
    }
  }
  void TearDown() override {
    m_first.Stop();
    m_second.Stop();
  }
  std::string Sysfs() const { return m_tree.File("sys"); }
  std::string Dev() const { return m_tree.File("dev"); }
  std::vector<std::string> Roots() const { return {"--hid-sysfs-root", Sysfs(), "--hid-dev-root", Dev()}; }

  CScratchDir m_tree, m_firstDir, m_secondDir;
  CBoardSim m_first, m_second;
};

TEST_F(TwoBoards, TheBoardProgrammedIsTheOneNamed) {
  const CLoaderRun unchosen = RunLoader(Concat(Roots(), Concat(NO_PROGRESS, {"--usb", "version"})));
  EXPECT_EQ(unchosen.nStatus, 0) << unchosen.strErr;
  EXPECT_EQ(unchosen.strOut, "2.0\n");
  ASSERT_FALSE(unchosen.ErrLines().empty());
  EXPECT_EQ(unchosen.ErrLines().front(),
            "2 USB HID devices match 04D8:003C; using " + Dev() +
                "/hidraw0 (serial number AAA); choose one with --device PATH or --serial-number S ('loader list' "
                "shows them)");
  // The node however it is spelled: as listed, through "..", "//", a link.
  std::filesystem::create_symlink(Dev() + "/hidraw1", m_tree.File("board"));
  for (const std::string& node :
       {Dev() + "/hidraw1", Dev() + "/../dev/hidraw1", Dev() + "//hidraw1", m_tree.File("board"),
        "./" + std::filesystem::relative(Dev() + "/hidraw1").string()}) {
    const CLoaderRun byNode = RunLoader(Concat(Roots(), {"--device", node, "version"}));
    EXPECT_EQ(byNode.strOut, "3.0\n") << node << ": " << byNode.strErr;
    const CLoaderRun listed =
        RunLoader(Concat(Roots(), {"--system-root", m_tree.File("empty"), "--device", node, "list"}));
    EXPECT_EQ(listed.strOut, "  hid " + Dev() + "/hidraw0 04D8:003C \"Simulated Bootloader\" serial AAA\n* hid " +
                                 Dev() + "/hidraw1 04D8:003C \"Simulated Bootloader\" serial BBB\n")
        << node;
  }
  const CLoaderRun bySerial = RunLoader(Concat(Roots(), {"--serial-number", "BBB", "version"}));
  EXPECT_EQ(bySerial.strOut, "3.0\n") << bySerial.strErr;
  const CLoaderRun missing = RunLoader(Concat(Roots(), {"--serial-number", "ZZZ", "version"}));
  EXPECT_EQ(missing.nStatus, 3);
  EXPECT_NE(missing.strErr.find("no USB HID device 04D8:003C with serial number 'ZZZ' found \u2014 'loader list' "
                                "shows what is connected"),
            std::string::npos)
      << missing.strErr;

  // list marks what the settings name.
  const CLoaderRun all = RunLoader(Concat(Roots(), {"--system-root", m_tree.File("empty"), "list"}));
  EXPECT_EQ(all.strOut, "* hid " + Dev() + "/hidraw0 04D8:003C \"Simulated Bootloader\" serial AAA\n* hid " + Dev() +
                            "/hidraw1 04D8:003C \"Simulated Bootloader\" serial BBB\n");
  const CLoaderRun one =
      RunLoader(Concat(Roots(), {"--system-root", m_tree.File("empty"), "--serial-number", "BBB", "--json", "list"}));
  EXPECT_NE(one.strOut.find("\"serial_number\":\"AAA\",\"match\":false}"), std::string::npos) << one.strOut;
  EXPECT_NE(one.strOut.find("\"serial_number\":\"BBB\",\"match\":true}"), std::string::npos) << one.strOut;
}

// A USB serial adapter as sysfs and udev show it: its IDs, strings and
// by-id name, marked when the link names it by either path.
TEST(List, SerialAdapterWithItsIdsStringsAndStableName) {
  CScratchDir root;
  const std::string usb = root.File("sys/devices/pci0000:00/usb1/1-2");
  WriteText(usb + "/idVendor", "0403\n");
  WriteText(usb + "/idProduct", "6001\n");
  WriteText(usb + "/product", "FT232R USB UART\n");
  WriteText(usb + "/serial", "A10K1234\n");
  std::filesystem::create_directories(usb + "/1-2:1.0/ttyUSB0");
  std::filesystem::create_directories(root.File("sys/class/tty/ttyUSB0"));
  std::filesystem::create_symlink(usb + "/1-2:1.0/ttyUSB0", root.File("sys/class/tty/ttyUSB0/device"));
  WriteText(root.File("dev/ttyUSB0"), "");
  const std::string byId = root.File("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
  std::filesystem::create_directories(root.File("dev/serial/by-id"));
  std::filesystem::create_symlink("../../ttyUSB0", byId);
  const std::vector<std::string> args = {"--system-root", root.Path(), "--hid-sysfs-root", root.File("none")};
  const std::string row =
      "serial " + root.File("dev/ttyUSB0") + " 0403:6001 \"FT232R USB UART\" serial A10K1234 " + byId;
  EXPECT_EQ(RunLoader(Concat(args, {"list"})).strOut, "  " + row + "\n");
  EXPECT_EQ(RunLoader(Concat(args, {"--serial", byId, "list"})).strOut, "* " + row + "\n");
  EXPECT_EQ(RunLoader(Concat(args, {"--serial", root.File("dev/ttyUSB0"), "list"})).strOut, "* " + row + "\n");
}

// --- doctor -------------------------------------------------------------------------

TEST(Doctor, FindsWhatStopsAFirstRunAndSaysHowToFixIt) {
  CScratchDir root;
  const std::vector<std::string> args = {"--system-root",   root.Path(),      "--hid-sysfs-root",
                                         root.File("none"), "--hid-dev-root", root.File("none"),
                                         "doctor"};
  // A system in order: the package's rule, nothing in the way.
  WriteText(root.File("usr/lib/udev/rules.d/70-loader-hid.rules"), "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n");
  std::filesystem::create_directories(root.File("proc/1"));
  WriteText(root.File("proc/1/comm"), "systemd\n");
  const CLoaderRun good = RunLoader(args);
  EXPECT_EQ(good.nStatus, 0) << good.strOut;
  EXPECT_NE(good.strOut.find("ok       udev rule /usr/lib/udev/rules.d/70-loader-hid.rules\n"), std::string::npos)
      << good.strOut;
  EXPECT_NE(good.strOut.find("ok       ModemManager is not running\n"), std::string::npos) << good.strOut;
  EXPECT_EQ(good.strOut.find("problem"), std::string::npos) << good.strOut;

  // No rule, ModemManager running, brltty installed.
  std::filesystem::remove(root.File("usr/lib/udev/rules.d/70-loader-hid.rules"));
  WriteText(root.File("proc/812/comm"), "ModemManager\n");
  WriteText(root.File("usr/lib/udev/rules.d/85-brltty.rules"), "");
  const CLoaderRun bad = RunLoader(args);
  EXPECT_EQ(bad.nStatus, 6);
  for (const char* finding :
       {"problem  no udev rule for the board (70-loader-hid.rules): only root may open its hidraw node: install the "
        "package, or copy udev/70-loader-hid.rules to /etc/udev/rules.d/ and run 'sudo udevadm control --reload'\n",
        "problem  ModemManager is running and may probe the board's serial port: install the package's udev rule; "
        "for a USB serial adapter add a line ATTRS{idVendor}==\"VVVV\"",
        "problem  brltty is installed and claims USB serial adapters"})
    EXPECT_NE(bad.strOut.find(finding), std::string::npos) << finding << "\n" << bad.strOut;
  const CLoaderRun json = RunLoader(Concat({"--json"}, args));
  EXPECT_EQ(json.nStatus, 6);
  EXPECT_NE(json.strOut.find(R"({"event":"finding","check":"brltty","ok":false,)"), std::string::npos) << json.strOut;
  EXPECT_NE(json.LastOutLine().find(R"("outcome":"doctor_findings","exit":6,)"), std::string::npos) << json.strOut;

  // A rule copied by hand is there, but udev reads it only when told to.
  WriteText(root.File("usr/local/lib/udev/rules.d/70-loader-hid.rules"), "");
  const CLoaderRun local = RunLoader(args);
  EXPECT_NE(local.strOut.find("note     udev rule /usr/local/lib/udev/rules.d/70-loader-hid.rules: installed by "
                              "hand, udev reads it only after 'sudo udevadm control --reload'"),
            std::string::npos)
      << local.strOut;
}

TEST(Doctor, NamesANodeTheUserMayNotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loader as another user";
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::HID, {}, dir));
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string node = sim.DevRoot() + "/hidraw0";
  ASSERT_EQ(chmod(std::filesystem::canonical(node).c_str(), 0600), 0);
  CChildProcess doctor;
  ASSERT_TRUE(doctor.Start(Concat({SETPRIV_PATH, "--reuid=65534", "--regid=65534", "--clear-groups", LOADER_CLI_PATH},
                                  Concat(sim.LinkArgs(), {"--system-root", dir.File("root"), "doctor"})),
                           LoaderEnvironment()));
  EXPECT_EQ(doctor.Wait(LOADER_RUN_LIMIT_MS), 6);
  EXPECT_NE(
      doctor.Out().find("problem  no read/write access to " + node + " (USB HID 04D8:003C): install the udev rule"),
      std::string::npos)
      << doctor.Out();
  sim.Stop();
}

}  // namespace
