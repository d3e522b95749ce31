#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hex_writer.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"
#include "tests/support/engine_peer.h"
#include "tests/support/scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Body of a whole request frame (SOH ... EOT), checked: unescaped, its CRC
/// verified and removed. Requests may be longer than a reply receiver holds.
Bytes DecodeRequest(const uint8_t* frame, size_t length) {
  Bytes content;
  EXPECT_GE(length, 5u);
  EXPECT_EQ(frame[0], SOH);
  EXPECT_EQ(frame[length - 1], EOT);
  for (size_t i = 1; i + 1 < length; ++i) {
    if (frame[i] == DLE)
      ++i;
    else
      EXPECT_FALSE(NeedsEscape(frame[i])) << "unescaped control byte at " << i;
    content.push_back(frame[i]);
  }
  EXPECT_GE(content.size(), 3u);
  const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size() - 2));
  EXPECT_EQ(crc, content[content.size() - 2] | (content[content.size() - 1] << 8));
  content.resize(content.size() - 2);
  return content;
}

/// Body of the frame in the engine's transmit buffer.
Bytes TxBody(CLoaderEngine& engine) { return DecodeRequest(Peer(engine).TxBuffer(), Peer(engine).TxLength()); }

TEST(SendCommand, CodeOnlyRequestsAndBudgets) {
  CLoaderEngine engine;
  EXPECT_TRUE(engine.SendCommand(CMD_RUN_APP, 50, 200));
  EXPECT_EQ(TxBody(engine), Bytes{0x05});
  EXPECT_EQ(Peer(engine).RetriesLeft(), 1);
  EXPECT_EQ(Peer(engine).RetryBudget(), 1);
  EXPECT_EQ(Peer(engine).TimeoutMs(), 10);

  EXPECT_TRUE(engine.SendCommand(CMD_ERASE, 3, 5000));
  EXPECT_EQ(TxBody(engine), Bytes{0x02});
  EXPECT_EQ(Peer(engine).RetriesLeft(), 3);
  EXPECT_EQ(Peer(engine).TimeoutMs(), 5000);

  // A zero budget builds the frame but allows no send.
  EXPECT_TRUE(engine.SendCommand(CMD_VERSION, 0, 200));
  EXPECT_EQ(TxBody(engine), Bytes{0x01});
  EXPECT_EQ(Peer(engine).RetriesLeft(), 0);
}

TEST(SendCommand, UnknownCodesBuildNothing) {
  CLoaderEngine engine;
  ASSERT_TRUE(engine.SendCommand(CMD_ERASE, 3, 5000));
  for (uint8_t code : {uint8_t{0}, uint8_t{6}}) {
    EXPECT_FALSE(engine.SendCommand(code, 3, 5000));
    EXPECT_EQ(Peer(engine).LastCommand(), code);
    EXPECT_EQ(Peer(engine).TxLength(), 0);
    EXPECT_EQ(Peer(engine).RetriesLeft(), 3);  // the counters stay as they were
  }
}

TEST(SendCommand, ProgramAndVerifyNeedAFile) {
  CLoaderEngine engine;
  EXPECT_FALSE(engine.SendCommand(CMD_PROGRAM, 3, 500));
  EXPECT_FALSE(engine.SendCommand(CMD_VERIFY, 3, 5000));
  EXPECT_EQ(Peer(engine).RetriesLeft(), 0);
}

TEST(SendCommand, VerifyCarriesRangeAndCrcLittleEndian) {
  CScratchDir dir;
  ASSERT_TRUE(CHexWriter().Linear(0x1D00).Data(0, {1, 2, 3, 4, 5}).End().Save(dir.File("a.hex")));
  CLoaderEngine engine;
  ASSERT_TRUE(engine.LoadHexFile(dir.File("a.hex"))) << engine.HexLoadError();
  ASSERT_TRUE(engine.SendCommand(CMD_VERIFY, 3, 5000));
  const uint8_t covered[] = {1, 2, 3, 4, 5, 0xFF};
  const uint16_t crc = ComputeCrc16(covered, sizeof covered);
  EXPECT_EQ(TxBody(engine), (Bytes{0x04, 0x00, 0x00, 0x00, 0x9D, 0x06, 0x00, 0x00, 0x00, static_cast<uint8_t>(crc),
                                   static_cast<uint8_t>(crc >> 8)}));
  EXPECT_EQ(engine.ImageCrc(), crc);
}

/// A board on loopback UDP that acknowledges every program request and
/// records the bodies it received, so that a whole run can be checked.
class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(m_socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    timeval wait{0, 200000};
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_TRUE(
        m_engine.OpenLink(LINK_ETHERNET, -1, -1, 0, 0, ntohs(address.sin_port), htonl(INADDR_LOOPBACK), nullptr));
    m_engine.StartWorker(&m_notify);
  }
  void TearDown() override {
    m_engine.StopWorker();
    m_engine.CloseLink();
    close(m_socket);
  }

  /// Runs one programming run; returns the request bodies in order. Fails
  /// the test unless the run ends with the completion notification.
  std::vector<Bytes> Run() {
    std::vector<Bytes> requests;
    // A generous interval: the test may run on a loaded machine.
    if (!m_engine.SendCommand(CMD_PROGRAM, 3, 5000)) {
      ADD_FAILURE() << "the run did not start";
      return requests;
    }
    for (int guard = 0; guard < 10000; ++guard) {
      CNotification done;
      if (m_notify.Wait(&done, 0)) {
        EXPECT_EQ(done.nMessage, WM_LOADER_RESPONSE);
        EXPECT_EQ(done.wParam, CMD_PROGRAM);
        return requests;
      }
      uint8_t datagram[2048];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          recvfrom(m_socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      EXPECT_LE(n, static_cast<ssize_t>(TX_BUFFER_SIZE));
      requests.push_back(DecodeRequest(datagram, static_cast<size_t>(n)));
      uint8_t reply[8];
      const uint8_t ack = CMD_PROGRAM;
      const size_t length = EncodeBodyToFrame(&ack, 1, reply, sizeof reply);
      sendto(m_socket, reply, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
    ADD_FAILURE() << "the run did not complete";
    return requests;
  }

  /// Splits a request body into its records (count + 5 bytes each).
  static std::vector<Bytes> Records(const Bytes& body) {
    std::vector<Bytes> records;
    EXPECT_EQ(body.at(0), CMD_PROGRAM);
    for (size_t at = 1; at < body.size();) {
      const size_t length = body[at] + 5u;
      records.emplace_back(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + length));
      at += length;
    }
    return records;
  }

  CScratchDir m_dir;
  CLoaderEngine m_engine;
  CQueueNotifyTarget m_notify;
  int m_socket = -1;
};

TEST_F(ProgramRunTest, ElevenRecordsPerRequest) {
  // 1 linear address record + 10 data records + end record = 12 records.
  CHexWriter hex;
  hex.Linear(0x9D00);
  for (uint16_t i = 0; i < 10; ++i) hex.Data(static_cast<uint16_t>(i * 16), Bytes(16, static_cast<uint8_t>(i)));
  hex.End();
  ASSERT_TRUE(hex.Save(m_dir.File("twelve.hex")));
  ASSERT_TRUE(m_engine.LoadHexFile(m_dir.File("twelve.hex"))) << m_engine.HexLoadError();

  const auto requests = Run();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Records(requests[0]).size(), 11u);
  ASSERT_EQ(Records(requests[1]).size(), 1u);
  EXPECT_EQ(Records(requests[1])[0], (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));  // the end record

  int32_t position = -1, range = -1;
  m_engine.GetProgress(&position, &range);
  EXPECT_EQ(position, 12);
  EXPECT_EQ(range, 12);

  // A new run rewinds to the first line.
  EXPECT_EQ(Run().size(), 2u);
}

TEST_F(ProgramRunTest, LongRecordsAreCarriedOverNeverSplitOrRepeated) {
  // Records of 255 data bytes: three plain ones fill a body; escape-heavy ones
  // (0x10 everywhere) fill the transmit buffer after one.
  CHexWriter hex;
  hex.Linear(0x9D00);
  std::vector<Bytes> data;
  for (int i = 0; i < 7; ++i) {
    data.push_back(Bytes(255, i % 2 == 0 ? uint8_t{0x10} : static_cast<uint8_t>(0x20 + i)));
    hex.Data(static_cast<uint16_t>(i * 255), data.back());
  }
  hex.End();
  ASSERT_TRUE(hex.Save(m_dir.File("long.hex")));
  ASSERT_TRUE(m_engine.LoadHexFile(m_dir.File("long.hex"))) << m_engine.HexLoadError();

  std::vector<Bytes> sent;
  for (const Bytes& request : Run()) {
    EXPECT_LE(request.size() + 2, REQUEST_BODY_SIZE);
    for (const Bytes& record : Records(request)) sent.push_back(record);
  }
  ASSERT_EQ(sent.size(), 9u);  // every record once, in file order
  for (int i = 0; i < 7; ++i) {
    const Bytes& record = sent[static_cast<size_t>(1 + i)];
    ASSERT_EQ(record.size(), 260u);
    EXPECT_EQ(Bytes(record.begin() + 4, record.end() - 1), data[static_cast<size_t>(i)]) << "record " << i;
  }
}

}  // namespace
