// The HID writer process on a pipe that stands in for a device: the newest
// frame replaces those queued while a write is held, and the process lets go
// of the device once the link stops.
#include "links/writer_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int DATA = 8;  // data bytes of one report here

/// Reads what the pipe delivers within `ms` of its last byte.
Bytes ReadFor(int fd, int ms) {
  Bytes bytes;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return bytes;
    uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

Bytes Report(uint8_t fill) {
  Bytes report(DATA + 1, fill);
  report[0] = 0;
  return report;
}

class WriterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC), 0);
    // Writes wait up to 5 s for room: long enough to hold one while frames queue.
    ASSERT_TRUE(m_writer.Start(m_pipe[1], -1, DATA, 5000));
  }
  void TearDown() override {
    m_writer.Stop();
    for (int fd : m_pipe)
      if (fd >= 0) close(fd);
  }
  bool Queue(uint8_t fill) {
    const Bytes frame(DATA, fill);
    return m_writer.Queue(frame.data(), DATA);
  }
  int m_pipe[2] = {-1, -1};
  CWriterProcess m_writer;
};

TEST_F(WriterProcess, TheNewestFrameReplacesThoseQueuedWhileAWriteIsHeld) {
  // A full pipe: the writer's first report waits for room.
  const Bytes filler(1 << 20, 0xEE);
  size_t filled = 0;
  for (ssize_t n; (n = write(m_pipe[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_TRUE(Queue(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child takes frame 1 and waits
  ASSERT_TRUE(Queue(2));
  ASSERT_TRUE(Queue(3));
  ASSERT_TRUE(Queue(4));
  // Room again: the filler, frame 1's report, then only the newest frame's.
  Bytes expected(filled, 0xEE);
  for (uint8_t fill : {uint8_t{1}, uint8_t{4}}) {
    const Bytes report = Report(fill);
    expected.insert(expected.end(), report.begin(), report.end());
  }
  EXPECT_EQ(ReadFor(m_pipe[0], 500), expected);
}

TEST_F(WriterProcess, AStoppedLinkIsNotWrittenToAfterTheHeldWriteWhateverIsQueued) {
  const Bytes filler(1 << 20, 0xEE);
  size_t filled = 0;
  for (ssize_t n; (n = write(m_pipe[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_TRUE(Queue(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // More frames than one receive takes, as a board that stopped reading
  // leaves behind; then the link stops.
  for (uint8_t fill = 2; fill <= 30; ++fill) ASSERT_TRUE(Queue(fill));
  m_writer.Stop();
  Bytes expected(filled, 0xEE);
  const Bytes report = Report(1);
  expected.insert(expected.end(), report.begin(), report.end());
  EXPECT_EQ(ReadFor(m_pipe[0], 500), expected);
}

TEST_F(WriterProcess, HealthyFramesAreWrittenInOrderAndStopLetsGoOfTheDevice) {
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    ASSERT_TRUE(Queue(fill));
    EXPECT_EQ(ReadFor(m_pipe[0], 200), Report(fill));
  }
  m_writer.Stop();
  EXPECT_FALSE(Queue(4));
  // Once the child has gone, the write end it held is closed too: with ours
  // closed, the pipe ends.
  close(m_pipe[1]);
  m_pipe[1] = -1;
  pollfd p{m_pipe[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  uint8_t byte = 0;
  EXPECT_EQ(read(m_pipe[0], &byte, 1), 0);
}

/// The process other than this one that holds the socket `fd` refers to, or
/// -1: the writer, a grandchild whose pid the link never learns.
pid_t HolderOf(int fd) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return -1;
  const std::string target = "socket:[" + std::to_string(own.st_ino) + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* link = readdir(dir)) {
      char buffer[64] = {};
      const ssize_t n = readlink((fds + "/" + link->d_name).c_str(), buffer, sizeof buffer - 1);
      if (n > 0 && target == buffer) found = pid;
    }
    closedir(dir);
  }
  closedir(proc);
  return found;
}

/// User and system time of `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atol(field.c_str());
  return ticks;
}

// A device that answers: the writer watches its input between a frame and
// the reply, and stays awake a moment for the next frame. The reply stays
// unread (the worker reads it, not the writer): it must neither keep the
// writer busy nor stop frames that come later, early or late.
TEST(WriterProcessReplies, AnUnreadReplyNeitherKeepsTheWriterBusyNorHoldsLaterFrames) {
  int device[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, device), 0);
  ASSERT_EQ(fcntl(device[0], F_SETFL, O_NONBLOCK), 0);
  CWriterProcess writer;
  ASSERT_TRUE(writer.Start(device[0], -1, DATA, 5000));
  const pid_t child = HolderOf(device[0]);
  close(device[0]);
  ASSERT_GT(child, 0);
  const auto frame = [&](uint8_t fill) {
    const Bytes bytes(DATA, fill);
    return writer.Queue(bytes.data(), DATA);
  };
  ASSERT_TRUE(frame(1));
  EXPECT_EQ(ReadFor(device[1], 200), Report(1));
  ASSERT_EQ(write(device[1], "r", 1), 1);  // the reply
  ASSERT_TRUE(frame(2));                   // at once: while the writer is awake, or before it wakes
  EXPECT_EQ(ReadFor(device[1], 200), Report(2));
  const long before = CpuTicks(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(CpuTicks(child) - before, 5) << "the writer spins on the unread reply";
  ASSERT_TRUE(frame(3));  // long after: the writer sleeps and is woken
  EXPECT_EQ(ReadFor(device[1], 200), Report(3));
  writer.Stop();
  close(device[1]);
}

// A writer with a reader of its own (as a second open of a hidraw node):
// a chained frame goes out on the exact reply that arrives after the frame
// before it was written, and on nothing else.
class WriterChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_device), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_input), 0);
    ASSERT_EQ(fcntl(m_device[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(m_input[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_TRUE(m_writer.Start(m_device[0], m_input[0], DATA, 5000));
    close(m_device[0]);  // the writer holds both now
  }
  void TearDown() override {
    m_writer.Stop();
    close(m_device[1]);
    close(m_input[1]);
  }
  bool Queue(uint8_t fill) {
    const Bytes frame(DATA, fill);
    return m_writer.Queue(frame.data(), DATA);
  }
  bool Chain(uint8_t fill) {
    const Bytes frame(DATA, fill);
    return m_writer.Chain(frame.data(), DATA, ACK, sizeof ACK);
  }
  /// An input report as the board sends it: the reply, then padding.
  void Reply(const char* text) {
    Bytes report(16, 0xFF);
    std::memcpy(report.data(), text, std::strlen(text));
    ASSERT_EQ(write(m_input[1], report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }
  static constexpr uint8_t ACK[3] = {'A', 'C', 'K'};
  int m_device[2] = {-1, -1};
  int m_input[2] = {-1, -1};
  CWriterProcess m_writer;
};

TEST_F(WriterChain, GoesOutOnTheExactReplyAfterTheFrameBeforeItOnly) {
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(1));
  Reply("ACK");  // frame 1's reply, before frame 2 is written: releases nothing later
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Queue(2));
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(2));
  ASSERT_TRUE(Chain(3));
  EXPECT_FALSE(Chain(4)) << "one chain at a time";
  Reply("ACX");  // one byte off
  Reply("AC");   // too short
  EXPECT_EQ(ReadFor(m_device[1], 200), Bytes{});
  Reply("ACK");
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(3));
  EXPECT_TRUE(m_writer.TakeChain());
  // Chained behind the chained frame, and then a resend queued as usual.
  ASSERT_TRUE(Chain(5));
  Reply("ACK");
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(5));
  EXPECT_TRUE(m_writer.TakeChain());
  EXPECT_FALSE(m_writer.TakeChain());
  ASSERT_TRUE(Queue(5));
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(5));
}

TEST_F(WriterChain, TakenBackOrDisarmedItNeverGoes) {
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(1));
  ASSERT_TRUE(Chain(2));
  EXPECT_FALSE(m_writer.TakeChain());  // before the reply: a resend comes instead
  Reply("ACK");
  EXPECT_EQ(ReadFor(m_device[1], 200), Bytes{});
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(1));
  ASSERT_TRUE(Chain(3));
  m_writer.DisarmChain();  // the front end started another request
  Reply("ACK");
  EXPECT_EQ(ReadFor(m_device[1], 200), Bytes{});
  EXPECT_FALSE(m_writer.TakeChain());
  ASSERT_TRUE(Queue(4));  // the writer goes on as before
  EXPECT_EQ(ReadFor(m_device[1], 200), Report(4));
}

TEST(WriterChainWithoutReader, IsRefused) {
  int device[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
  CWriterProcess writer;
  ASSERT_TRUE(writer.Start(device[0], -1, DATA, 5000));
  const Bytes frame(DATA, 1);
  const uint8_t ack[1] = {'A'};
  EXPECT_FALSE(writer.Chain(frame.data(), DATA, ack, 1));
  writer.Stop();
  close(device[0]);
  close(device[1]);
}

}  // namespace
