// The resend schedule on a clock the test steps: first send, resends after
// each interval, the timeout after the last send, the counter's wrap-around,
// and how replies end a request. The passes are the worker's own, driven
// here one at a time; no link is open, so nothing waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notify.h"
#include "platform/tick.h"
#include "protocol/loader_engine.h"
#include "tests/core/hex_writer.h"
#include "tests/support/engine_peer.h"
#include "tests/support/scratch_dir.h"

namespace {

uint32_t g_nNow = 0;
uint32_t FakeNow() { return g_nNow; }

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nNow = 1000;
    SetTickSourceForTests(FakeNow);
    Peer(m_engine).SetTarget(&m_queue);
  }
  void TearDown() override { SetTickSourceForTests(nullptr); }

  /// Runs one pass at every millisecond up to `end` (inclusive) and records
  /// the tick of each send.
  void RunUntil(uint32_t end) {
    for (; static_cast<int32_t>(end - g_nNow) >= 0; ++g_nNow) {
      const uint32_t before = Peer(m_engine).FramesSent();
      Peer(m_engine).Pass();
      if (Peer(m_engine).FramesSent() != before) m_sends.push_back(g_nNow);
    }
  }
  /// The notifications posted so far.
  std::vector<CNotification> Posted() {
    std::vector<CNotification> posted;
    CNotification n;
    while (m_queue.Wait(&n, 0)) posted.push_back(n);
    return posted;
  }
  CQueueNotifyTarget m_queue;
  CLoaderEngine m_engine;
  std::vector<uint32_t> m_sends;
  /// A small image, for requests that describe one, in this test's own
  /// folder: the tests run side by side as separate processes.
  CScratchDir m_scratch{"schedule"};
  const std::string m_strImage = WriteImage(m_scratch.File("image.hex"));

 private:
  static std::string WriteImage(const std::string& path) {
    CHexWriter().Linear(0x9D00).Data(0, {1, 2, 3, 4}).End().Save(path);
    return path;
  }
};

TEST_F(Schedule, SendsEveryIntervalThenReportsTheTimeoutAtOnce) {
  const uint32_t start = g_nNow;
  ASSERT_TRUE(m_engine.SendCommand(CMD_VERSION, 3, 200));
  RunUntil(start + 1000);
  // The first send at the first pass; each resend at the first pass strictly
  // after the interval; the timeout right after the last send.
  EXPECT_EQ(m_sends, (std::vector<uint32_t>{start, start + 201, start + 402}));
  const std::vector<CNotification> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].nMessage, WM_LOADER_TIMEOUT);
  EXPECT_EQ(posted[0].wParam, CMD_VERSION);
  EXPECT_EQ(m_engine.Statistics().nTimeouts, 1u);
  EXPECT_EQ(m_engine.Statistics().nResends, 2u);
}

TEST_F(Schedule, ConnectBudgetGivesUpAfterThirtySendsInUnderSixSeconds) {
  const uint32_t start = g_nNow;
  ASSERT_TRUE(m_engine.SendCommand(CMD_VERSION, 30, 200));
  RunUntil(start + 8000);
  ASSERT_EQ(m_sends.size(), 30u);
  EXPECT_EQ(m_sends.back() - start, 29u * 201);
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(Schedule, DeadlinesHoldAcrossTheCountersWrap) {
  g_nNow = 0xFFFFFF00u;
  const uint32_t start = g_nNow;
  ASSERT_TRUE(m_engine.SendCommand(CMD_ERASE, 3, 200));
  RunUntil(start + 1000);
  EXPECT_EQ(m_sends, (std::vector<uint32_t>{start, start + 201, start + 402}));  // the second wraps past 0
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(Schedule, RunApplicationIsSentOnceAndNothingIsPosted) {
  ASSERT_TRUE(m_engine.SendCommand(CMD_RUN_APP, 50, 200));
  RunUntil(g_nNow + 500);
  EXPECT_EQ(m_sends.size(), 1u);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(Schedule, ANewRequestArmedBeforeTheDeadlineWaitsForIt) {
  const uint32_t start = g_nNow;
  ASSERT_TRUE(m_engine.SendCommand(CMD_ERASE, 3, 5000));
  RunUntil(start);
  ASSERT_TRUE(m_engine.SendCommand(CMD_VERSION, 1, 200));  // the erase's send is still outstanding
  RunUntil(start + 6000);
  EXPECT_EQ(m_sends, (std::vector<uint32_t>{start, start + 5001}));
}

TEST_F(Schedule, RepliesEndTheRequestOnlyWhenTheyAnswerIt) {
  struct CCase {
    const char* szName;
    uint8_t nCommand;
    std::vector<uint8_t> reply;
    size_t nSends;     ///< sends of a 3-send budget in all
    uint32_t nPosted;  ///< the message posted, 0 for none
  } const cases[] = {
      {"its answer", CMD_ERASE, {CMD_ERASE}, 1, WM_LOADER_RESPONSE},
      {"a verify reply with its CRC", CMD_VERIFY, {CMD_VERIFY, 0x34, 0x12}, 1, WM_LOADER_RESPONSE},
      {"a verify reply without its CRC", CMD_VERIFY, {CMD_VERIFY}, 3, WM_LOADER_TIMEOUT},
      {"a version reply with one byte", CMD_VERSION, {CMD_VERSION, 2}, 3, WM_LOADER_TIMEOUT},
      {"another command's code", CMD_VERSION, {CMD_ERASE}, 3, WM_LOADER_TIMEOUT},
      {"an unknown code: silently ended", CMD_VERSION, {7}, 1, 0},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CLoaderEngine engine;
    CQueueNotifyTarget queue;
    Peer(engine).SetTarget(&queue);
    ASSERT_TRUE(engine.LoadHexFile(m_strImage)) << engine.HexLoadError();  // a verify describes an image
    const uint32_t start = g_nNow;
    ASSERT_TRUE(engine.SendCommand(c.nCommand, 3, 200));
    Peer(engine).Pass();  // the first send
    uint8_t frame[64];
    const size_t n = EncodeBodyToFrame(c.reply.data(), c.reply.size(), frame, sizeof frame);
    Peer(engine).Receive(frame, static_cast<uint16_t>(n));
    for (g_nNow = start; g_nNow < start + 1000; ++g_nNow) Peer(engine).Pass();
    EXPECT_EQ(Peer(engine).FramesSent(), c.nSends);
    CNotification posted;
    const bool any = queue.Wait(&posted, 0);
    EXPECT_EQ(any ? posted.nMessage : 0u, c.nPosted);
    g_nNow = start + 1000;
  }
}

// The engine takes the tick of each reply from the cheap clock and the links
// set read deadlines from it, then compare them with the precise one: it must
// be the same clock (same start), never ahead and at most a scheduler tick
// behind. A clock of another start (boot time, the wall clock) fails at once.
TEST(CoarseClock, IsTheSteadyClockAtMostATickBehindAndFollowsTheTestSource) {
  using namespace std::chrono;
  for (int i = 0; i < 20; ++i) {
    const auto before = steady_clock::now();
    const uint32_t tickBefore = TickCountMs();
    const auto coarse = CoarseSteadyNow();
    const uint32_t coarseTick = CoarseTickCountMs();
    const auto after = steady_clock::now();
    const uint32_t tickAfter = TickCountMs();
    EXPECT_LE(coarse, after);
    EXPECT_LT(before - coarse, milliseconds(50));
    EXPECT_FALSE(TickIsAfter(coarseTick, tickAfter));
    EXPECT_LE(tickBefore - coarseTick, 50u);
    SleepMs(1);
  }
  SetTickSourceForTests(FakeNow);
  g_nNow = 123456;
  EXPECT_EQ(CoarseTickCountMs(), 123456u);
  SetTickSourceForTests(nullptr);
}

}  // namespace
