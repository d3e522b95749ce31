/*
 * Checks the CRC-16, the escaping encoder, the engine's incremental parser and the frame reader
 * against worked byte sequences. A frame is SOH, the body and its CRC (low byte first), then EOT,
 * with a DLE put before a content byte that equals SOH, EOT or DLE. Encode() drives the free
 * encoder, and its output is compared with the engine's transmit buffer or fed back into a parser.
 * Peer gives access to engine internals. The request body and the pending-escape flag are globals
 * shared between engines, so tests set them up themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/frame_codec.h"
#include "protocol/loader_engine.h"
#include "tests/support/engine_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& body) {
  Bytes frame(TX_BUFFER_SIZE);
  // The encoder returns the frame's length, or 0 when it refuses, so a refused body comes back as
  // an empty vector.
  frame.resize(EncodeBodyToFrame(body.data(), body.size(), frame.data(), frame.size()));
  return frame;
}

uint16_t Crc(const std::string& text) {
  return ComputeCrc16(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(Crc16, KnownValues) {
  EXPECT_EQ(Crc(""), 0x0000);
  // The byte enters as 0x0100, seven shifts bring it to 0x8000, and the eighth shifts that bit out
  // and leaves the polynomial 0x1021.
  EXPECT_EQ(Crc("\x01"), 0x1021);
  EXPECT_EQ(Crc("123456789"), 0x31C3);
}

TEST(Crc16, SlicedPathAgreesWithBytewiseReference) {
  // Lengths around the 8-byte stride of the fast path, at odd offsets.
  std::vector<uint8_t> data(300);
  // The factor 37 is odd, so 256 consecutive positions hold 256 different byte values. The
  // furthest read ends at 3 + 255 = 258, inside the 300 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (uint32_t offset : {0u, 1u, 3u})
    for (uint32_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 255u}) {
      // The reference works bit by bit from the top, starting at 0 with polynomial 0x1021, so it
      // shares no table or stride with the function under test.
      uint16_t reference = 0;
      for (uint32_t i = 0; i < length; ++i) {
        reference ^= static_cast<uint16_t>(data[offset + i] << 8);
        for (int bit = 0; bit < 8; ++bit)
          reference = static_cast<uint16_t>((reference & 0x8000) ? (reference << 1) ^ 0x1021 : reference << 1);
      }
      EXPECT_EQ(ComputeCrc16(data.data() + offset, length), reference) << offset << "+" << length;
    }
}

TEST(EncodeFrame, WorkedFrames) {
  // For body 01 the CRC is 0x1021, sent as 21 10. Both the body byte and the CRC's 10 get a DLE,
  // which gives seven bytes.
  const struct {
    Bytes body;
    Bytes frame;
  } cases[] = {
      {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
      {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
      {{0x03}, {0x01, 0x03, 0x63, 0x30, 0x04}},
      {{0x05}, {0x01, 0x05, 0xA5, 0x50, 0x04}},
      {{0x04, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12},
       {0x01, 0x10, 0x04, 0x00, 0x10, 0x01, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12, 0xC2, 0x5B, 0x04}},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.body), c.frame);
}

TEST(EncodeFrame, EngineWritesCrcBehindBodyAndFrameIntoTxBuffer) {
  CLoaderEngine engine;
  const Bytes body = {0x04, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12};
  std::copy(body.begin(), body.end(), g_requestBody);
  // The engine takes only a length, so the body must already be in g_requestBody.
  Peer(engine).EncodeFrame(static_cast<uint16_t>(body.size()));
  // The CRC 0x5BC2 is stored low byte first and unescaped here; escaping happens only in the
  // frame.
  EXPECT_EQ(g_requestBody[11], 0xC2);
  EXPECT_EQ(g_requestBody[12], 0x5B);
  EXPECT_EQ(Bytes(Peer(engine).TxBuffer(), Peer(engine).TxBuffer() + Peer(engine).TxLength()), Encode(body));
}

TEST(EncodeFrame, RefusesFrameLargerThanItsBuffer) {
  // 497 body bytes always fit even when all need escaping; 499 such bytes do not.
  const Bytes escapedBody(499, 0x10);
  uint8_t out[TX_BUFFER_SIZE + 8];
  // A guard byte just past the size the encoder is told, which shows any write beyond it.
  out[TX_BUFFER_SIZE] = 0xAA;
  const size_t fits = EncodeBodyToFrame(escapedBody.data(), 497, out, TX_BUFFER_SIZE);
  // SOH and EOT, 994 escaped body bytes and two CRC bytes make 998, or up to 1000 if both CRC
  // bytes need escaping. With 499 body bytes the minimum is already 1002.
  EXPECT_GE(fits, 2u + 2u * 497u + 2u);
  EXPECT_LE(fits, TX_BUFFER_SIZE);
  EXPECT_EQ(EncodeBodyToFrame(escapedBody.data(), 499, out, TX_BUFFER_SIZE), 0u);
  EXPECT_EQ(out[TX_BUFFER_SIZE], 0xAA);
}

TEST(EncodeFrame, EngineKeepsTheCrcInsideTheBodyArea) {
  // The CRC goes behind the body: a body of 999 or 1000 bytes leaves it no
  // room, so nothing is written and nothing can be armed. 998 bytes leave
  // room for the CRC, but their frame (SOH, 1000 bytes, EOT) is two bytes
  // longer than the transmit buffer; 996 bytes that need no escaping fill it.
  CLoaderEngine engine;
  for (const uint16_t length : {uint16_t{0}, uint16_t{998}, uint16_t{999}, uint16_t{1000}}) {
    SCOPED_TRACE(length);
    std::fill(std::begin(g_requestBody), std::end(g_requestBody), 0x55);
    Peer(engine).EncodeFrame(length);
    EXPECT_EQ(Peer(engine).TxLength(), 0u);
    if (length >= 999) {
      // For 999 body bytes the low CRC byte would land exactly here.
      EXPECT_EQ(g_requestBody[REQUEST_BODY_SIZE - 1], 0x55);
    }
  }
  std::fill(std::begin(g_requestBody), std::end(g_requestBody), 0x55);
  Peer(engine).EncodeFrame(996);
  EXPECT_EQ(Peer(engine).TxLength(), TX_BUFFER_SIZE);
  const uint16_t crc = ComputeCrc16(g_requestBody, 996);  // 0xDD48: neither byte is escaped
  EXPECT_EQ(g_requestBody[996], crc & 0xFF);
  EXPECT_EQ(g_requestBody[997], crc >> 8);
}

/// The engine's parser state, reset between cases.
class ParseBytesTest : public ::testing::Test {
 protected:
  // A test that ends on a DLE leaves this set, and the next test's SOH would then be stored as
  // data.
  void SetUp() override { g_bEscapePending = false; }
  void TearDown() override { g_bEscapePending = false; }
  void Feed(const Bytes& bytes) { Peer(engine).ParseBytes(bytes.data(), static_cast<uint16_t>(bytes.size())); }
  // The content as the parser keeps it: unescaped, without SOH and EOT, but with the two CRC bytes
  // still at the end.
  Bytes Stored() { return Bytes(Peer(engine).RxBuffer(), Peer(engine).RxBuffer() + Peer(engine).RxLength()); }
  CLoaderEngine engine;
};

// Body 01 02 05 with CRC 0x01F7, so F7 01 follows it; both 01 bytes inside the frame are escaped.
const Bytes VERSION_REPLY = {0x01, 0x10, 0x01, 0x02, 0x05, 0xF7, 0x10, 0x01, 0x04};

TEST_F(ParseBytesTest, CompletesWorkedReply) {
  Feed(VERSION_REPLY);
  EXPECT_TRUE(Peer(engine).FrameComplete());
  EXPECT_EQ(Stored(), (Bytes{0x01, 0x02, 0x05, 0xF7, 0x01}));
}

TEST_F(ParseBytesTest, SameResultWhenSplitAtEveryPosition) {
  // Splits 0 and 9 make one of the calls empty; splits 2 and 7 fall between a DLE and the byte it
  // escapes.
  for (size_t split = 0; split <= VERSION_REPLY.size(); ++split) {
    CLoaderEngine fresh;
    g_bEscapePending = false;
    Peer(fresh).ParseBytes(VERSION_REPLY.data(), static_cast<uint16_t>(split));
    Peer(fresh).ParseBytes(VERSION_REPLY.data() + split, static_cast<uint16_t>(VERSION_REPLY.size() - split));
    EXPECT_TRUE(Peer(fresh).FrameComplete()) << "split at " << split;
    EXPECT_EQ(Bytes(Peer(fresh).RxBuffer(), Peer(fresh).RxBuffer() + Peer(fresh).RxLength()),
              (Bytes{0x01, 0x02, 0x05, 0xF7, 0x01}))
        << "split at " << split;
  }
}

TEST_F(ParseBytesTest, StopsAtCompletedFrameUntilFlagCleared) {
  Bytes input = VERSION_REPLY;
  input.insert(input.end(), {0x01, 0x02, 0x42, 0x20, 0x04});  // an erase reply behind it
  Feed(input);
  ASSERT_TRUE(Peer(engine).FrameComplete());
  // The first stored byte tells the replies apart: 01 is the version reply, 02 the erase reply.
  EXPECT_EQ(Peer(engine).RxBuffer()[0], 0x01);
  Feed({0x01, 0x02, 0x42, 0x20, 0x04});  // consumed nothing while complete
  EXPECT_EQ(Peer(engine).RxBuffer()[0], 0x01);
  Peer(engine).ClearFrameComplete();
  Feed({0x01, 0x02, 0x42, 0x20, 0x04});
  EXPECT_TRUE(Peer(engine).FrameComplete());
  EXPECT_EQ(Stored(), (Bytes{0x02, 0x42, 0x20}));
}

TEST_F(ParseBytesTest, ShortContentNeverCompletes) {
  // CRC of no bytes is 0: "00 00" would match if two bytes were enough.
  for (const Bytes& input : {Bytes{0x01, 0x04}, Bytes{0x01, 0x00, 0x04}, Bytes{0x01, 0x00, 0x00, 0x04}}) {
    // The inputs store zero, one and two bytes, while a frame needs at least one body byte besides
    // its CRC.
    CLoaderEngine fresh;
    Peer(fresh).ParseBytes(input.data(), static_cast<uint16_t>(input.size()));
    EXPECT_FALSE(Peer(fresh).FrameComplete());
  }
}

TEST_F(ParseBytesTest, ResetsAfter253StoredBytes) {
  Bytes input = {0x01};
  input.insert(input.end(), 253, 0x55);
  Feed(input);
  // The length still reads 253, because the reset waits for the next byte to arrive.
  EXPECT_EQ(Peer(engine).RxLength(), 253);
  Feed({0x04});  // the reset to 0 comes first, so this EOT completes nothing
  EXPECT_FALSE(Peer(engine).FrameComplete());
  EXPECT_EQ(Peer(engine).RxLength(), 0);
  // No SOH leads this content: after the reset the parser accepts it without one.
  Feed({0x02, 0x42, 0x20, 0x04});  // content after the reset parses as new
  EXPECT_TRUE(Peer(engine).FrameComplete());
}

TEST_F(ParseBytesTest, EscapedSohIsDataAndDoesNotRestart) {
  Feed({0x01, 0x02, 0x10, 0x01});
  EXPECT_EQ(Stored(), (Bytes{0x02, 0x01}));
}

TEST_F(ParseBytesTest, SohAfterTruncatedEscapeIsStoredAndNextSohStartsAfresh) {
  Feed({0x01, 0x07, 0x10});  // a frame cut off right after a DLE
  Feed(Encode({0x02}));      // its SOH is taken as the escaped byte
  EXPECT_FALSE(Peer(engine).FrameComplete());
  // The EOT compares the CRC of 07 01 02 with the received 0x2042 and finds no match. The content
  // stays stored until the next SOH clears it.
  EXPECT_EQ(Stored(), (Bytes{0x07, 0x01, 0x02, 0x42, 0x20}));
  Feed(Encode({0x02}));
  EXPECT_TRUE(Peer(engine).FrameComplete());
  EXPECT_EQ(Stored(), (Bytes{0x02, 0x42, 0x20}));
}

TEST_F(ParseBytesTest, EscapeCarriesAcrossCallsAndEmptyCallKeepsIt) {
  Feed({0x01, 0x05, 0x10});
  Peer(engine).ParseBytes(nullptr, 0);
  EXPECT_TRUE(g_bEscapePending);
  Feed({0x04});
  // The 04 is stored as data instead of ending the frame, because the escape outlived the empty
  // call.
  EXPECT_EQ(Stored(), (Bytes{0x05, 0x04}));
}

TEST(FrameReader, RoundTripsEveryBodyOfAllByteValues) {
  Bytes body(250);
  // Values 0 to 249 include 01, 04 and 10 hex, the three that must be escaped.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  const Bytes frame = Encode(body);
  CFrameReader reader;
  EXPECT_EQ(reader.Feed(frame.data(), frame.size()), frame.size());
  ASSERT_TRUE(reader.IsComplete());
  // Unlike the engine's receive buffer, the reader's body length leaves out the CRC.
  EXPECT_EQ(Bytes(reader.Body(), reader.Body() + reader.BodyLength()), body);
}

}  // namespace
