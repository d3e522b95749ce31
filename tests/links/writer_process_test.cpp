// The HID writer process on a pipe that stands in for a device: the newest
// frame replaces those queued while a write is held, and the process lets go
// of the device once the link stops.
#include "links/writer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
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
    ASSERT_TRUE(m_writer.Start(m_pipe[1], DATA, 5000));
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

}  // namespace
