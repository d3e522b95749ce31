/*
 * Runs a UDP link against real loopback sockets, with a test-side socket playing the board. The
 * fixture opens the link towards that peer, sends one frame and has the peer receive it; receiving
 * is what records the link's own address, so later datagrams can be aimed at it. Tests that need
 * no reply address build their own peer and link instead. The link takes its port in host byte
 * order but its address in network byte order.
 */
#include "links/udp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_test_support.h"

namespace {
constexpr int CAPACITY = 245;

/// A UDP socket bound to a loopback address and an ephemeral port.
class CPeer {
 public:
  explicit CPeer(const char* address = "127.0.0.1") {
    m_nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(address);
    bind(m_nSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // The port was left at 0, so bind picked a free one; reading the name back is how Port()
    // learns it.
    socklen_t length = sizeof m_address;
    getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&m_address), &length);
    // After 2 s without a datagram Receive gives up and returns an empty vector, so a lost frame
    // fails a test instead of hanging it.
    timeval timeout{2, 0};
    setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~CPeer() { close(m_nSocket); }
  uint16_t Port() const { return ntohs(m_address.sin_port); }
  uint32_t Address() const { return m_address.sin_addr.s_addr; }

  /// Receives one datagram and remembers its sender as the reply address.
  std::vector<uint8_t> Receive() {
    uint8_t buffer[2048];
    socklen_t length = sizeof m_replyTo;
    const ssize_t n = recvfrom(m_nSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_replyTo), &length);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buffer, buffer + n);
  }
  void SendTo(const sockaddr_in& to, size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    sendto(m_nSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Needs an earlier Receive: until then the reply address is all zero.
  void Reply(size_t size, uint8_t fill) { SendTo(m_replyTo, size, fill); }
  const sockaddr_in& ReplyTo() const { return m_replyTo; }

 private:
  int m_nSocket = -1;
  sockaddr_in m_address{};
  sockaddr_in m_replyTo{};
};

class UdpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_link.Open(m_board.Port(), m_board.Address()));
    const uint8_t frame[] = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(m_link.Write(frame, sizeof frame), 4);
    ASSERT_EQ(m_board.Receive(), std::vector<uint8_t>(frame, frame + 4));
  }
  CPeer m_board;
  CUdpLink m_link;
  uint8_t m_buffer[CAPACITY + 16] = {};
};
}  // namespace

TEST_F(UdpLinkTest, TakesWholeDatagramsThatFitAndDropsLargerOnesWhole) {
  struct Case {
    size_t nSize;
    uint16_t nExpected;
  };
  // One Read uses up one datagram. For 246 bytes the first Read returns 0 and the second returns
  // the 3-byte marker, not a leftover. An empty datagram returns 0 as well, so the result alone
  // does not tell it from a dropped one.
  for (const Case& c : {Case{0, 0}, Case{20, 20}, Case{245, 245}, Case{246, 0}, Case{1000, 0}}) {
    SCOPED_TRACE(c.nSize);
    m_board.Reply(c.nSize, 0xA5);
    // A marker datagram behind it shows that nothing of a dropped one is left over.
    m_board.Reply(3, 0x5A);
    // Without this, up to 17 bytes of 0xA5 from the 20-byte case could remain behind the marker
    // and hide a short copy in the next case.
    std::fill(std::begin(m_buffer), std::end(m_buffer), 0);
    EXPECT_EQ(m_link.Read(m_buffer, CAPACITY), c.nExpected);
    if (c.nExpected > 0) {
      EXPECT_EQ(std::count(m_buffer, m_buffer + CAPACITY, 0xA5), c.nExpected);
    }
    EXPECT_EQ(m_link.Read(m_buffer, CAPACITY), 3);
    EXPECT_EQ(m_buffer[0], 0x5A);
  }
}

TEST_F(UdpLinkTest, DropsDatagramsFromAnotherAddress) {
  CPeer stranger("127.0.0.2");
  stranger.SendTo(m_board.ReplyTo(), 20, 0x11);
  EXPECT_EQ(m_link.Read(m_buffer, CAPACITY), 0);
  // The source port does not count, only the address.
  CPeer sameHost("127.0.0.1");
  // The size differs from the stranger's 20, so the result shows which datagram was delivered.
  sameHost.SendTo(m_board.ReplyTo(), 7, 0x22);
  EXPECT_EQ(m_link.Read(m_buffer, CAPACITY), 7);
}

TEST_F(UdpLinkTest, ReadsWithNothingArrivingAreBounded) {
  // Starts at 1 so that the 0 expected below must come from Read.
  uint16_t result = 1;
  EXPECT_LT(ElapsedMs([&] { result = m_link.Read(m_buffer, CAPACITY); }), 500);
  EXPECT_EQ(result, 0);
}

TEST(UdpLink, ReadBeforeFirstWriteReturnsNothingAtOnce) {
  CPeer board;
  CUdpLink link;
  ASSERT_TRUE(link.Open(board.Port(), board.Address()));
  uint8_t buffer[CAPACITY];
  uint16_t result = 1;
  EXPECT_LT(ElapsedMs([&] { result = link.Read(buffer, CAPACITY); }), 500);
  EXPECT_EQ(result, 0);
}

TEST(UdpLink, CloseIsIdempotentAndStopsTraffic) {
  CPeer board;
  CUdpLink link;
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open(board.Port(), board.Address()));
  EXPECT_TRUE(link.IsOpen());
  link.Close();
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  const uint8_t byte = 0;
  // After Close, Write reports -1, while Read returns 0 just as it does when nothing has arrived.
  EXPECT_EQ(link.Write(&byte, 1), -1);
  uint8_t buffer[CAPACITY];
  EXPECT_EQ(link.Read(buffer, CAPACITY), 0);
}

TEST(UdpLink, SocketCreationFailureShowsItsMessage) {
  // Exhaust the descriptor table so that socket() fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor. If 0 to 5 are in use it gives 6, and a limit of 6
  // allows only 0 to 5, all taken.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  // Only the soft limit drops; the hard limit stays, so the old value can be restored without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  CMessageRecorder recorder;
  CUdpLink link;
  const bool opened = link.Open(6234, htonl(INADDR_LOOPBACK));
  // Restored before the checks, since a failed ASSERT leaves the test early and would pass the
  // tight limit on to later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(link.IsOpen());
  ASSERT_EQ(recorder.m_messages.size(), 1u);
  EXPECT_EQ(recorder.m_messages[0].strText, "Socket creation failed!");
  EXPECT_EQ(recorder.m_messages[0].strCaption, "Socket Error");
  EXPECT_EQ(recorder.m_messages[0].icon, MessageIcon::Error);
}
