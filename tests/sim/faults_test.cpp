#include "sim/faults.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame_codec.h"
#include "sim/reply_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// What the host would make of the bytes: the reply bodies its own frame
/// reader completes.
std::vector<Bytes> HostReads(const Bytes& bytes) {
  std::vector<Bytes> bodies;
  CFrameReader reader;
  size_t pos = 0;
  while (pos < bytes.size()) {
    pos += reader.Feed(bytes.data() + pos, bytes.size() - pos);
    if (!reader.IsComplete()) continue;
    bodies.emplace_back(reader.Body(), reader.Body() + reader.BodyLength());
    reader.Next();
  }
  return bodies;
}

struct CShaped {
  int copies;
  Bytes bytes;
};

CShaped ShapeVersionReply(CFaults& faults) {
  static const uint8_t BODY[] = {1, 2, 0};
  uint8_t out[SHAPED_CAPACITY];
  size_t length = 0;
  const int copies = faults.Shape(BODY, sizeof BODY, out, &length);
  return {copies, Bytes(out, out + length)};
}

TEST(Faults, EveryNthReplyIsDroppedCorruptedOrDuplicated) {
  CFaultConfig config;
  config.nDropEvery = 2;
  config.nCorruptEvery = 3;
  config.nDuplicateEvery = 5;
  CFaults faults(config);
  const Bytes good = {1, 2, 0};
  // Reply 6 is both dropped and corrupted: dropping wins.
  for (int index = 1; index <= 10; ++index) {
    const CShaped shaped = ShapeVersionReply(faults);
    const std::vector<Bytes> read = HostReads(shaped.bytes);
    if (index % 2 == 0) {
      EXPECT_EQ(shaped.copies, 0) << index;
    } else if (index % 3 == 0) {
      EXPECT_EQ(shaped.copies, 1) << index;
      EXPECT_TRUE(read.empty()) << index;  // the host's CRC check rejects it
    } else {
      EXPECT_EQ(shaped.copies, index % 5 == 0 ? 2 : 1) << index;
      EXPECT_EQ(read, std::vector<Bytes>{good}) << index;
    }
  }
  EXPECT_EQ(faults.Dropped(), 5u);
  EXPECT_EQ(faults.Corrupted(), 2u);  // 3 and 9
  EXPECT_EQ(faults.Duplicated(), 1u);
}

TEST(Faults, NoiseAvoidsControlBytesAndIsReproducible) {
  CFaultConfig config;
  config.nNoise = 300;  // longer than the host's receive buffer
  config.nSeed = 42;
  CFaults first(config);
  CFaults second(config);
  for (int i = 0; i < 20; ++i) {
    const CShaped a = ShapeVersionReply(first);
    EXPECT_EQ(a.bytes, ShapeVersionReply(second).bytes);
    ASSERT_GE(a.bytes.size(), 300u);
    for (size_t k = 0; k < 300; ++k) ASSERT_FALSE(NeedsEscape(a.bytes[k])) << k;
    EXPECT_EQ(HostReads(a.bytes), (std::vector<Bytes>{{1, 2, 0}}));
  }
  config.bSilent = true;
  CFaults silent(config);
  EXPECT_EQ(ShapeVersionReply(silent).copies, 0);
}

/// Records every piece it is given.
class CRecordingTransport : public CTransport {
 public:
  int Fd() const override { return -1; }
  ssize_t Receive(uint8_t*, size_t) override { return 0; }
  bool Send(const uint8_t* bytes, size_t length) override {
    pieces.emplace_back(bytes, bytes + length);
    return true;
  }
  std::vector<Bytes> pieces;
};

TEST(ReplyQueue, WithoutModelledTimeRepliesGoOutAtOnceInPieces) {
  CTimingConfig timing;
  timing.nSplit = 3;
  CReplyQueue queue(timing);
  CRecordingTransport transport;
  const Bytes reply = {1, 2, 3, 4, 5, 6, 7};
  const uint64_t now = 1000;
  queue.Push(transport, reply.data(), reply.size(), 2, queue.NoteReceived(50, now), 0, now);
  EXPECT_TRUE(queue.IsEmpty());
  const std::vector<Bytes> expected = {{1, 2, 3}, {4, 5, 6}, {7}, {1, 2, 3}, {4, 5, 6}, {7}};
  EXPECT_EQ(transport.pieces, expected);
}

TEST(ReplyQueue, BaudRateModelsWireTimeBothWays) {
  CTimingConfig timing;
  timing.nBaud = 10000;  // 1 ms a byte
  CReplyQueue queue(timing);
  CRecordingTransport transport;
  const uint64_t MS = 1000000;
  const uint64_t now = 100 * MS;
  // 10 request bytes arrive 10 ms after they were read; the board is busy
  // 2 ms; the 5-byte reply leaves after another 5 ms.
  const uint64_t arrived = queue.NoteReceived(10, now);
  EXPECT_EQ(arrived, now + 10 * MS);
  const Bytes reply = {1, 2, 3, 4, 5};
  queue.Push(transport, reply.data(), reply.size(), 1, arrived, 2000, now);
  EXPECT_EQ(queue.Flush(transport, now + 16 * MS), now + 17 * MS);
  EXPECT_TRUE(transport.pieces.empty());
  EXPECT_EQ(queue.Flush(transport, now + 17 * MS), 0u);
  EXPECT_EQ(transport.pieces, std::vector<Bytes>{reply});
  // Bytes that come in while the line is still busy queue up behind it.
  EXPECT_EQ(queue.NoteReceived(4, now), now + 14 * MS);
}

}  // namespace
