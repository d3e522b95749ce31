// Runs the real board-sim binary over each transport. Loopback and
// pseudo-terminals only; the HID tree lives in a temporary folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame_codec.h"
#include "tests/support/board_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Generous: these bound a hang, they do not measure anything.
constexpr int WAIT_MS = 10000;

Bytes Frame(const Bytes& body) {
  Bytes out(2 * body.size() + 8);
  out.resize(EncodeBodyToFrame(body.data(), body.size(), out.data(), out.size()));
  return out;
}

/// Reads from `fd` until a frame completes; its body, or empty after WAIT_MS.
Bytes ReadReply(int fd, size_t unit = 256) {
  CFrameReader reader;
  uint8_t buffer[256];
  while (!reader.IsComplete()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0) return {};
    const ssize_t n = read(fd, buffer, unit);
    if (n <= 0) return {};
    reader.Feed(buffer, static_cast<size_t>(n));
  }
  return Bytes(reader.Body(), reader.Body() + reader.BodyLength());
}

int OpenRawTerminal(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  if (fd >= 0 && tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

TEST(BoardSimProcess, AnswersVersionOverUdp) {
  CBoardSim board;
  ASSERT_TRUE(board.StartWith({"--udp", "127.0.0.1:0", "--version", "3.255"}));
  const std::string& banner = board.Banner();
  ASSERT_EQ(banner.rfind("udp 127.0.0.1:", 0), 0u) << banner;
  const int port = std::atoi(banner.c_str() + banner.find(':') + 1);
  ASSERT_GT(port, 0);

  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes request = Frame({1});
  ASSERT_EQ(sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(ReadReply(s), (Bytes{1, 3, 255}));
  close(s);
  EXPECT_EQ(board.Stop(), 0);
}

TEST(BoardSimProcess, RefusesNonLoopbackUdpAddresses) {
  for (const char* endpoint : {"198.51.100.1:6234", "0.0.0.0:0", "not-an-address"}) {
    CBoardSim board;
    EXPECT_FALSE(board.StartWith({"--udp", endpoint})) << endpoint;
    EXPECT_EQ(board.Wait(), 2) << endpoint;
  }
}

TEST(BoardSimProcess, ProgramsOverPtyAndDumpsOnStop) {
  CScratchDir scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string dump = scratch.File("flash.bin");
  CBoardSim board;
  ASSERT_TRUE(board.StartWith({"--pty", "--dump", dump}));
  const std::string& banner = board.Banner();
  ASSERT_EQ(banner.rfind("pty /dev/pts/", 0), 0u) << banner;
  const int fd = OpenRawTerminal(banner.substr(4));
  ASSERT_GE(fd, 0);

  // 04 record 0x1D00, then 01 10 04 at 0x0000: bytes that need escaping.
  const Bytes program = {3, 2, 0, 0, 4, 0x1D, 0, 0xDD, 3, 0, 0, 0, 0x01, 0x10, 0x04, 0xE8};
  for (const Bytes& body : {Bytes{1}, program}) {
    const Bytes request = Frame(body);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const Bytes reply = ReadReply(fd);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], body[0]);
  }
  close(fd);
  EXPECT_EQ(board.Stop(), 0);

  const Bytes flash = ReadBinaryFile(dump);
  ASSERT_EQ(flash.size(), 0x500000u);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4), (Bytes{0x01, 0x10, 0x04, 0xFF}));
}

TEST(BoardSimProcess, HidTreeCarriesReportsAndIsRemovedOnStop) {
  CScratchDir scratch;
  const std::string& dir = scratch.Path();
  ASSERT_FALSE(dir.empty());
  CBoardSim board;
  ASSERT_TRUE(board.StartWith({"--hid-tree", dir, "--vid", "1234", "--pid", "0xABCD", "--version", "2.1"}));
  EXPECT_EQ(board.Banner(), "hid-tree sysfs " + dir + "/sys/class/hidraw dev " + dir + "/dev");

  std::ifstream ueventFile(dir + "/sys/class/hidraw/hidraw0/device/uevent");
  std::stringstream uevent;
  uevent << ueventFile.rdbuf();
  EXPECT_NE(uevent.str().find("DRIVER=hid-generic\n"), std::string::npos);
  EXPECT_NE(uevent.str().find("HID_ID=0003:00001234:0000ABCD\n"), std::string::npos);
  EXPECT_NE(uevent.str().find("HID_NAME=Simulated Bootloader\n"), std::string::npos);

  // As the host writes: report ID 0, the frame, 0xFF to 65 bytes.
  const int fd = open((dir + "/dev/hidraw0").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  Bytes report(65, 0xFF);
  report[0] = 0;
  const Bytes request = Frame({1});
  std::copy(request.begin(), request.end(), report.begin() + 1);
  ASSERT_EQ(write(fd, report.data(), report.size()), 65);
  EXPECT_EQ(ReadReply(fd, 64), (Bytes{1, 2, 1}));
  close(fd);

  EXPECT_EQ(board.Stop(), 0);
  struct stat info {};
  EXPECT_NE(lstat((dir + "/sys").c_str(), &info), 0);
  EXPECT_NE(lstat((dir + "/dev").c_str(), &info), 0);
}

/// A pty pair made by the test: the board serves the slave as an existing
/// terminal (as it would /dev/ttyGS0), the test plays the host on the master.
struct CTestPty {
  int nMaster = -1;
  std::string strSlave;
  CTestPty() {
    nMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (nMaster < 0 || grantpt(nMaster) != 0 || unlockpt(nMaster) != 0) return;
    strSlave = ptsname(nMaster);
  }
  ~CTestPty() {
    if (nMaster >= 0) close(nMaster);
  }
};

TEST(BoardSimProcess, ServesAnExistingTerminalRaw) {
  CTestPty pty;
  ASSERT_FALSE(pty.strSlave.empty());
  // --duplicate-every 1: the faults apply on this transport too.
  CBoardSim board;
  ASSERT_TRUE(board.StartWith({"--tty", pty.strSlave, "--version", "4.2", "--duplicate-every", "1"}));
  ASSERT_EQ(board.Banner(), "tty " + pty.strSlave);
  // Raw mode matters: a cooked slave would hold the request until a newline.
  const Bytes request = Frame({1});
  ASSERT_EQ(write(pty.nMaster, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Byte by byte, so that the first read does not take the second copy too.
  EXPECT_EQ(ReadReply(pty.nMaster, 1), (Bytes{1, 4, 2}));
  EXPECT_EQ(ReadReply(pty.nMaster, 1), (Bytes{1, 4, 2}));
  EXPECT_EQ(board.Stop(), 0);
}

TEST(BoardSimProcess, HidGadgetReadsAndWritesWholeReports) {
  // A hidg node gives one 64-byte output report per read and takes one input
  // report per 64-byte write; a raw pty stands in for it here.
  CTestPty pty;
  ASSERT_FALSE(pty.strSlave.empty());
  termios raw{};
  ASSERT_EQ(tcgetattr(pty.nMaster, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.nMaster, TCSANOW, &raw), 0);
  CBoardSim board;
  ASSERT_TRUE(board.StartWith({"--hid-gadget", pty.strSlave, "--noise", "70"}));
  ASSERT_EQ(board.Banner(), "hid-gadget " + pty.strSlave);

  Bytes report(64, 0xFF);
  const Bytes request = Frame({1});
  std::copy(request.begin(), request.end(), report.begin());
  ASSERT_EQ(write(pty.nMaster, report.data(), report.size()), 64);
  // 70 bytes of noise and a 7-byte frame: two reports, the second padded.
  Bytes received;
  while (received.size() < 128) {
    pollfd p{pty.nMaster, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, WAIT_MS), 0);
    uint8_t buffer[128];
    const ssize_t n = read(pty.nMaster, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.insert(received.end(), buffer, buffer + n);
  }
  ASSERT_EQ(received.size(), 128u);
  EXPECT_EQ(received[70], 0x01);  // SOH right behind the noise
  EXPECT_EQ(received.back(), 0xFF);
  CFrameReader reader;
  reader.Feed(received.data(), received.size());
  ASSERT_TRUE(reader.IsComplete());
  EXPECT_EQ(Bytes(reader.Body(), reader.Body() + reader.BodyLength()), (Bytes{1, 2, 0}));
  EXPECT_EQ(board.Stop(), 0);
}

}  // namespace
