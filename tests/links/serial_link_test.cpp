#include "links/serial_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "link_test_support.h"

namespace {
const std::string NOT_ABLE = "Not able to open com port!";
const std::string SETTING_FAILED = "Error in setting the COM port!";
constexpr int BAUD_115200 = 4;
}  // namespace

TEST(SerialLink, AppliesRaw8N1AtEachRate) {
  CPtyPair pty;
  CSerialLink link;
  const speed_t speeds[] = {B9600, B19200, B38400, B57600, B115200};
  for (int index = 0; index < CSerialLink::BAUD_RATE_COUNT; ++index) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(link.Open(-1, index, pty.SlavePath()));
    termios settings{};
    // Line settings of a pty are those of its slave, read through either side.
    ASSERT_EQ(tcgetattr(pty.Master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), speeds[index]);
    EXPECT_EQ(cfgetispeed(&settings), speeds[index]);
    EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
  }
}

TEST(SerialLink, SecondOpenerIsRefusedUntilTheFirstCloses) {
  CPtyPair pty;
  CSerialLink first, second;
  CMessageRecorder recorder;
  ASSERT_TRUE(first.Open(-1, BAUD_115200, pty.SlavePath()));
  EXPECT_FALSE(second.Open(-1, BAUD_115200, pty.SlavePath()));
  EXPECT_FALSE(second.IsOpen());
  ASSERT_EQ(recorder.m_messages.size(), 1u);
  EXPECT_EQ(recorder.m_messages[0].strText, NOT_ABLE);
  EXPECT_EQ(recorder.m_messages[0].strCaption, "");
  EXPECT_EQ(recorder.m_messages[0].icon, MessageIcon::None);
  first.Close();
  EXPECT_TRUE(second.Open(-1, BAUD_115200, pty.SlavePath()));
}

/// A child process that opens `path`, locks it when `lock` says so, and
/// waits to be killed; its pid once it has done so.
pid_t HoldPort(const std::string& path, bool lock) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0)) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool held = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return held ? pid : -1;
}

TEST(SerialLink, APortInUseNamesTheProcessThatHoldsItsLock) {
  // Another process has the port open too, and comes first in /proc: the
  // message must name the one that locked it.
  CPtyPair pty;
  const pid_t bystander = HoldPort(pty.SlavePath(), false);
  const pid_t locker = HoldPort(pty.SlavePath(), true);
  ASSERT_GT(bystander, 0);
  ASSERT_GT(locker, bystander);
  std::string name;
  std::ifstream("/proc/" + std::to_string(locker) + "/comm") >> name;
  CSerialLink link;
  CMessageRecorder recorder;
  EXPECT_FALSE(link.Open(-1, BAUD_115200, pty.SlavePath()));
  for (const pid_t pid : {bystander, locker}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(recorder.m_messages.size(), 1u);
  EXPECT_EQ(recorder.m_messages[0].strText, NOT_ABLE);
  EXPECT_EQ(recorder.m_messages[0].strDetail, pty.SlavePath() + " is in use by process " + std::to_string(locker) +
                                                  " (" + name + "); close it there, or name another port");
}

TEST(SerialLink, OpenFailuresShowTheirMessageAndLeaveTheLinkClosed) {
  CPtyPair pty;
  CScratchDir dir;
  const std::string plainFile = dir.Path() + "/not-a-tty";
  std::ofstream(plainFile) << "x";
  struct Case {
    const char* szWhat;
    int nPort;
    int nBaud;
    std::string strPath;
    std::string strMessage;
  };
  CSerialLink link;
  const int portCount = static_cast<int>(link.PortNames().size());
  const Case cases[] = {
      {"nothing selected", -1, BAUD_115200, "", NOT_ABLE},
      {"index past the table", portCount, BAUD_115200, "", NOT_ABLE},
      {"missing device", 0, BAUD_115200, dir.Path() + "/ttyUSB9", NOT_ABLE},
      {"baud index -1", -1, -1, pty.SlavePath(), SETTING_FAILED},
      {"baud index 5", -1, 5, pty.SlavePath(), SETTING_FAILED},
      {"not a terminal", -1, BAUD_115200, plainFile, SETTING_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // An open port is closed before the new one is tried.
    ASSERT_TRUE(link.Open(-1, BAUD_115200, pty.SlavePath()));
    CMessageRecorder recorder;
    EXPECT_FALSE(link.Open(c.nPort, c.nBaud, c.strPath));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(recorder.Texts(), std::vector<std::string>{c.strMessage});
  }
  link.Close();  // a second close does nothing
}

TEST(SerialLink, ReadReturnsWhatHasArrivedWithoutWaitingForCapacity) {
  CPtyPair pty;
  CSerialLink link;
  ASSERT_TRUE(link.Open(-1, BAUD_115200, pty.SlavePath()));
  uint8_t buffer[245] = {};
  uint16_t count = 1;
  EXPECT_LT(ElapsedMs([&] { count = link.Read(buffer, sizeof buffer); }), 500);
  EXPECT_EQ(count, 0);

  const uint8_t reply[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(write(pty.Master(), reply, sizeof reply), 10);
  EXPECT_EQ(link.Read(buffer, 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(reply, reply + 4));
  EXPECT_EQ(link.Read(buffer, sizeof buffer), 6);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), std::vector<uint8_t>(reply + 4, reply + 10));

  const uint8_t frame[] = {0x01, 0x10, 0x04};
  EXPECT_TRUE(link.Write(frame, sizeof frame));
  EXPECT_EQ(pty.ReadMaster(3), std::vector<uint8_t>(frame, frame + 3));
}

TEST(SerialLink, WriteNeverWaitsAndGivesUpWhenTheOtherSideStopsReading) {
  CPtyPair pty;
  CSerialLink link;
  ASSERT_TRUE(link.Open(-1, BAUD_115200, pty.SlavePath()));
  // Nobody reads the master: the pty's buffers fill. No Write may wait for
  // room, and the frame the port stops taking is dropped 500 ms + 1 ms/byte
  // after it was given, which the next Write reports. Reads in between, as
  // the worker makes them, carry on sending what the port takes.
  const std::vector<uint8_t> frame(200, 0x55);
  bool written = true;
  long slowest = 0;
  uint8_t buffer[245];
  const long total = ElapsedMs([&] {
    for (int i = 0; i < 2000 && written; ++i) {
      slowest = std::max(slowest, ElapsedMs([&] { written = link.Write(frame.data(), 200); }));
      link.Read(buffer, sizeof buffer);
    }
  });
  EXPECT_FALSE(written);
  EXPECT_LT(slowest, 100);
  EXPECT_GE(total, 700);
  EXPECT_LT(total, 5000);

  // Once the other side reads again, what was queued goes out, then a new
  // frame whole.
  do {
    link.Read(buffer, sizeof buffer);
  } while (!pty.ReadMaster(4096, 50).empty());
  const uint8_t next[] = {0x01, 0x02, 0x04};
  EXPECT_TRUE(link.Write(next, sizeof next));
  EXPECT_EQ(pty.ReadMaster(3, 1000), std::vector<uint8_t>(next, next + 3));
}

TEST(SerialLink, PortListHoldsPresentDevicesInNumericOrder) {
  CScratchDir dir;
  namespace fs = std::filesystem;
  const std::string dev = dir.Path() + "/dev", sys = dir.Path() + "/sys";
  fs::create_directories(dev + "/serial/by-id");
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyS0", "ttyS5", "ttyACM0", "tty0", "ttyUSBx"})
    std::ofstream(dev + "/" + name);
  std::ofstream(dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0");
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyS0", "ttyS5", "tty0", "ttyUSBx"})
    fs::create_directories(sys + "/" + name + "/device");
  // ttyS5 is one of the 8250 driver's placeholders without a UART.
  fs::create_directories(sys + "/drivers/serial8250");
  fs::create_directory_symlink(sys + "/drivers/serial8250", sys + "/ttyS5/device/driver");
  // ttyACM0 has no device behind it in sysfs.
  EXPECT_EQ(ListSerialPorts(dev, sys), (std::vector<std::string>{dev + "/ttyUSB2", dev + "/ttyUSB10", dev + "/ttyS0",
                                                                 dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0"}));
}
