// The next program request, built while the current one is out: the same
// bytes in the same order as a request built when its reply comes, the file's
// place and the progress moving only when it is armed, resends of the current
// request, the prepared one thrown away by whatever makes it stale, and the
// completion only after the last reply. The worker's passes are driven here
// one at a time on a clock the test steps; no link is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/record_shaping.h"
#include "platform/notify.h"
#include "platform/tick.h"
#include "protocol/loader_engine.h"
#include "protocol/request_builder.h"
#include "tests/core/hex_writer.h"
#include "tests/support/engine_peer.h"
#include "tests/support/scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_nNow = 0;
uint32_t FakeNow() { return g_nNow; }

/// Every frame the engine sent, as on the wire.
class CSentFrames : public CTraceSink {
 public:
  void OnFrame(const CTraceFrame& frame) override {
    if (frame.bSent) frames.emplace_back(frame.pBytes, frame.pBytes + frame.nLength);
  }
  std::vector<Bytes> frames;
};

/// A file of `records` records: a linear address record, data records with
/// `fill` + their index as bytes, the end record.
std::string WriteImage(const std::string& path, int records, uint8_t fill) {
  CHexWriter hex;
  hex.Linear(0x9D00);
  for (int i = 0; i < records - 2; ++i)
    hex.Data(static_cast<uint16_t>(i * 16), Bytes(16, static_cast<uint8_t>(fill + i)));
  hex.End();
  hex.Save(path);
  return path;
}

class PreparedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nNow = 1000;
    SetTickSourceForTests(FakeNow);
    Peer(m_engine).SetTarget(&m_queue);
    m_engine.SetTraceSink(&m_sent);
    ASSERT_TRUE(m_engine.LoadHexFile(m_strImage)) << m_engine.HexLoadError();
  }
  void TearDown() override { SetTickSourceForTests(nullptr); }

  /// One pass (the scheduler sends what is due).
  void Pass() { Peer(m_engine).Pass(); }
  /// The board's answer to a program request, as one link read.
  void Acknowledge() {
    const uint8_t ack = CMD_PROGRAM;
    uint8_t frame[8];
    const size_t n = EncodeBodyToFrame(&ack, 1, frame, sizeof frame);
    Peer(m_engine).Receive(frame, static_cast<uint16_t>(n));
  }
  int32_t Position() const {
    int32_t position = -1, range = -1;
    m_engine.GetProgress(&position, &range);
    return position;
  }
  uint32_t Posted() {
    uint32_t n = 0;
    for (CNotification notification; m_queue.Wait(&notification, 0);) ++n;
    return n;
  }
  /// The frames of a whole run as a request built on each reply would give
  /// them: the builder alone, on a file of its own.
  std::vector<Bytes> ReferenceFrames(const std::string& path) {
    CHexImage image;
    EXPECT_TRUE(image.LoadHexFile(path));
    std::vector<Bytes> frames;
    uint8_t body[REQUEST_BODY_SIZE];
    for (bool rewind = true;; rewind = false) {
      const uint16_t length = BuildRequestBody(CMD_PROGRAM, image, rewind, body);
      if (length == 0) return frames;
      uint8_t frame[TX_BUFFER_SIZE];
      frames.emplace_back(frame, frame + EncodeBodyToFrame(body, length, frame, sizeof frame));
    }
  }

  CScratchDir m_scratch{"prepared"};
  const std::string m_strImage = WriteImage(m_scratch.File("image.hex"), 40, 0x00);  // 11 + 11 + 11 + 7
  CQueueNotifyTarget m_queue;
  CSentFrames m_sent;
  CLoaderEngine m_engine;
};

TEST_F(PreparedRequest, SameFramesInOrderProgressOnArmingCompletionAfterTheLastReply) {
  ASSERT_TRUE(m_engine.SendCommand(CMD_PROGRAM, 3, 500));
  const int32_t expected[] = {11, 22, 33, 40};
  for (int request = 0; request < 4; ++request) {
    SCOPED_TRACE("request " + std::to_string(request + 1));
    Pass();  // the first request's first send (the later ones leave on their reply's pass)
    ASSERT_EQ(m_sent.frames.size(), static_cast<size_t>(request + 1));
    // The next request is prepared behind the one that is out, which keeps
    // the transmit buffer, the file's place and the progress.
    EXPECT_TRUE(Peer(m_engine).HasCurrentPreparedRequest());
    EXPECT_EQ(Position(), expected[request]);
    EXPECT_EQ(Bytes(Peer(m_engine).TxBuffer(), Peer(m_engine).TxBuffer() + Peer(m_engine).TxLength()),
              m_sent.frames.back());
    EXPECT_EQ(Posted(), 0u) << "completion before the last reply";
    Acknowledge();
  }
  EXPECT_EQ(Posted(), 1u);
  EXPECT_EQ(m_sent.frames, ReferenceFrames(m_strImage));
  EXPECT_EQ(m_engine.Statistics().nRequests, 4u);
  // The next run starts from the first line again.
  ASSERT_TRUE(m_engine.SendCommand(CMD_PROGRAM, 3, 500));
  Pass();
  EXPECT_EQ(m_sent.frames.back(), m_sent.frames.front());
}

TEST_F(PreparedRequest, AResendSendsTheRequestThatIsOut) {
  ASSERT_TRUE(m_engine.SendCommand(CMD_PROGRAM, 3, 200));
  Pass();
  g_nNow += 201;
  Pass();
  ASSERT_EQ(m_sent.frames.size(), 2u);
  EXPECT_EQ(m_sent.frames[1], m_sent.frames[0]);
  EXPECT_EQ(Position(), 11);
  Acknowledge();
  ASSERT_EQ(m_sent.frames.size(), 3u);
  EXPECT_EQ(m_sent.frames[2], ReferenceFrames(m_strImage)[1]);
}

TEST_F(PreparedRequest, ThrownAwayByWhateverMakesItStale) {
  const std::string other = WriteImage(m_scratch.File("other.hex"), 30, 0x80);
  struct CCase {
    const char* szName;
    void (*event)(CLoaderEngine&, const std::string&);
  } const cases[] = {
      {"a request the front end starts",
       [](CLoaderEngine& e, const std::string&) { e.SendCommand(CMD_VERSION, 3, 500); }},
      {"a rewind (the run started again)",
       [](CLoaderEngine& e, const std::string&) { e.SendCommand(CMD_PROGRAM, 3, 500); }},
      {"a new file", [](CLoaderEngine& e, const std::string& path) { e.LoadHexFile(path); }},
      {"records shaped anew",
       [](CLoaderEngine& e, const std::string&) {
         e.ShapeImageRecords(CRecordShape{8, false});
       }},
      {"Disconnect", [](CLoaderEngine& e, const std::string&) { e.CloseLink(); }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CLoaderEngine engine;
    ASSERT_TRUE(engine.LoadHexFile(m_strImage));
    ASSERT_TRUE(engine.SendCommand(CMD_PROGRAM, 3, 500));
    Peer(engine).Pass();
    ASSERT_TRUE(Peer(engine).HasCurrentPreparedRequest());
    c.event(engine, other);
    EXPECT_FALSE(Peer(engine).HasCurrentPreparedRequest());
  }
}

TEST_F(PreparedRequest, AStaleOneIsNeverSentTheNextIsBuiltAsBefore) {
  const std::string other = WriteImage(m_scratch.File("other.hex"), 30, 0x80);
  const std::vector<Bytes> reference = ReferenceFrames(m_strImage);

  // The run started again while its third request is out (the next one is
  // prepared from record 34): the restart goes out when the send is due, and
  // its reply is followed by records 12 to 22.
  ASSERT_TRUE(m_engine.SendCommand(CMD_PROGRAM, 3, 500));
  Pass();
  Acknowledge();
  Acknowledge();
  ASSERT_EQ(m_sent.frames.size(), 3u);
  ASSERT_TRUE(m_engine.SendCommand(CMD_PROGRAM, 3, 500));
  g_nNow += 501;
  Pass();
  ASSERT_EQ(m_sent.frames.size(), 4u);
  EXPECT_EQ(m_sent.frames[3], reference[0]);
  Acknowledge();
  ASSERT_EQ(m_sent.frames.size(), 5u);
  EXPECT_EQ(m_sent.frames[4], reference[1]);
  EXPECT_EQ(Position(), 22);

  // Another file loaded while a request is out stands at its end until a run
  // rewinds it: the reply ends the run, and nothing of the old file follows.
  ASSERT_TRUE(m_engine.LoadHexFile(other));
  Acknowledge();
  EXPECT_EQ(m_sent.frames.size(), 5u);
  EXPECT_EQ(Posted(), 1u);
}

TEST(ReadAhead, MovesOnlyTheMarkUntilSeek) {
  CScratchDir scratch{"read-ahead"};
  const std::string path = WriteImage(scratch.File("image.hex"), 6, 0x00);
  CHexImage image;
  ASSERT_TRUE(image.LoadHexFile(path));
  ASSERT_TRUE(image.Rewind());
  uint8_t first[64];
  uint8_t record[64];
  ASSERT_GT(image.ReadRecord(first, 995), 0);
  CHexImage::CReadMark mark = image.Mark();
  for (int i = 0; i < 3; ++i) ASSERT_GT(image.ReadAhead(&mark, record, 995), 0);
  EXPECT_EQ(mark.nRecords, 3);
  EXPECT_EQ(image.m_nLinesRead.load(), 1);
  ASSERT_TRUE(image.Seek(mark));
  EXPECT_EQ(image.m_nLinesRead.load(), 4);
  // The fifth record comes next; the one read ahead last cannot be stepped back over.
  image.UnreadRecord();
  const uint16_t n = image.ReadRecord(record, 995);
  CHexImage reference;
  ASSERT_TRUE(reference.LoadHexFile(path) && reference.Rewind());
  uint8_t expected[64];
  uint16_t m = 0;
  for (int i = 0; i < 5; ++i) m = reference.ReadRecord(expected, 995);
  EXPECT_EQ(Bytes(record, record + n), Bytes(expected, expected + m));

  // A mark of records since replaced is refused.
  ASSERT_TRUE(image.LoadHexFile(path) && image.Rewind());
  EXPECT_EQ(image.ReadAhead(&mark, record, 995), 0);
  EXPECT_FALSE(image.Seek(mark));
  EXPECT_EQ(image.m_nLinesRead.load(), 0);
}

}  // namespace
