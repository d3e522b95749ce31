// The Winsock form of the UDP link against loopback peers.
#include <gtest/gtest.h>

#include <chrono>

#include "links/udp_link.h"
#include "platform/wake_event.h"
#include "tests/windows/win_test_support.h"

namespace {
constexpr int CAPACITY = 245;
using Clock = std::chrono::steady_clock;

class UdpLinkWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_link.Open(m_board.Port(), m_board.Address()));
    const std::vector<uint8_t> frame = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(m_link.Write(frame.data(), 4), 4);
    ASSERT_EQ(m_board.Receive(), frame);
  }
  /// Reads until something arrives or a second passes.
  uint16_t ReadSoon(uint8_t* buffer) {
    const auto end = Clock::now() + std::chrono::seconds(1);
    uint16_t n = 0;
    while (n == 0 && Clock::now() < end) n = m_link.Read(buffer, CAPACITY);
    return n;
  }

  CUdpPeer m_board;
  CUdpLink m_link;
};

TEST_F(UdpLinkWinTest, DatagramsOfEverySizeUpToTheCapacityArriveWhole) {
  for (const size_t size : {size_t{1}, size_t{20}, size_t{CAPACITY}}) {
    m_board.Reply(std::vector<uint8_t>(size, 0x5A));
    uint8_t buffer[CAPACITY + 16] = {};
    ASSERT_EQ(ReadSoon(buffer), size) << size;
    EXPECT_EQ(buffer[size - 1], 0x5A);
    EXPECT_EQ(buffer[size], 0) << "nothing beyond the datagram";
  }
}

// A datagram from another host is dropped as on Linux (the same comparison of
// the source address); Wine cannot show it: it sends from 127.0.0.1 whatever
// loopback address a socket is bound to.
TEST_F(UdpLinkWinTest, TooLargeAndEmptyDatagramsAreDropped) {
  m_board.Reply(std::vector<uint8_t>(CAPACITY + 1, 0x11));  // WSAEMSGSIZE: dropped whole
  m_board.Reply({});
  Sleep(50);  // both have arrived before the marker is sent
  m_board.Reply({0x42, 0x43});
  // Only the marker counts: each of the others gave 0 when it was read.
  uint8_t buffer[CAPACITY + 16];
  ASSERT_EQ(ReadSoon(buffer), 2);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(buffer[1], 0x43);
}

TEST(UdpLinkWin, AbsentBoardDoesNotMakeLaterReadsFail) {
  // An ICMP port-unreachable for a port nobody has must not break the link:
  // the board that comes up on it later is heard.
  uint16_t port = 0;
  {
    CUdpPeer gone;
    port = gone.Port();
  }
  CUdpLink link;
  ASSERT_TRUE(link.Open(port, LoopbackAddress()));
  const uint8_t frame[] = {0x01};
  ASSERT_EQ(link.Write(frame, 1), 1);
  uint8_t buffer[CAPACITY];
  EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
  EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
  EXPECT_TRUE(link.IsOpen());
}

TEST(UdpLinkWin, ReadBeforeTheFirstWriteReturnsAtOnceAndAWakeCutsAWaitShort) {
  CUdpPeer board;
  CUdpLink link;
  CWakeEvent wake;
  link.SetWakeHandle(wake.Handle());
  ASSERT_TRUE(link.Open(board.Port(), board.Address()));
  uint8_t buffer[CAPACITY];
  auto start = Clock::now();
  EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5));
  const uint8_t frame[] = {0x01};
  ASSERT_EQ(link.Write(frame, 1), 1);
  wake.Signal();
  start = Clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
  // Fifty reads of 10 ms each would take half a second; woken, they take none.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
  wake.Clear();
}

TEST(UdpLinkWin, CloseIsIdempotentAndAClosedLinkMovesNothing) {
  CUdpPeer board;
  CUdpLink link;
  ASSERT_TRUE(link.Open(board.Port(), board.Address()));
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  const uint8_t frame[] = {0x01};
  EXPECT_EQ(link.Write(frame, 1), -1);
  uint8_t buffer[CAPACITY];
  EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
}
}  // namespace
