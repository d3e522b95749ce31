// The engine on the Windows links: a full run over loopback UDP against the
// simulated board, the time-out of a silent board, and a stop that returns
// at once (the wake event cuts the link's wait short).
#include <gtest/gtest.h>

#include <chrono>

#include "image/hex_image.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"
#include "tests/windows/win_test_support.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t HANG_LIMIT_MS = 10000;

class EngineWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, m_board.Port(), LoopbackAddress(), &m_queue));
    m_engine.StartWorker(&m_queue);
  }
  void TearDown() override {
    m_engine.StopWorker();
    m_engine.CloseLink();
  }
  /// The next notification; fails the test after the hang limit.
  CNotification Next() {
    CNotification notification;
    EXPECT_TRUE(m_queue.Wait(&notification, HANG_LIMIT_MS));
    return notification;
  }

  CUdpBoard m_board;
  CQueueNotifyTarget m_queue;
  CLoaderEngine m_engine;
};

TEST_F(EngineWinTest, FullRunLeavesTheImageInTheBoardsFlash) {
  ASSERT_TRUE(m_engine.LoadHexFile(LOADER_TEST_DATA_DIR "/sample.hex")) << m_engine.HexLoadError();
  struct {
    uint8_t nCommand;
    uint16_t nRetries, nTimeoutMs;
  } const steps[] = {{CMD_VERSION, 30, 200}, {CMD_ERASE, 3, 5000}, {CMD_PROGRAM, 3, 500}, {CMD_VERIFY, 3, 5000}};
  CNotification reply;
  for (const auto& step : steps) {
    ASSERT_TRUE(m_engine.SendCommand(step.nCommand, step.nRetries, step.nTimeoutMs));
    reply = Next();
    ASSERT_EQ(reply.nMessage, WM_LOADER_RESPONSE) << int(step.nCommand);
    ASSERT_EQ(reply.wParam, step.nCommand);
  }
  const uint16_t boardCrc = static_cast<uint16_t>(reply.payload[0] | reply.payload[1] << 8);
  EXPECT_EQ(boardCrc, m_engine.ImageCrc());  // "Verification successfull"
  m_engine.StopWorker();

  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  m_engine.ImageRange(&start, &length, &crc);
  ASSERT_GT(length, 0u);
  const uint8_t* expected = CHexImage::FlashImage() + (start - FLASH_IMAGE_BASE);
  for (uint32_t i = 0; i < length; ++i)
    ASSERT_EQ(m_board.Board().Flash().Read(start + i), expected[i]) << "at 0x" << std::hex << start + i;
}

TEST_F(EngineWinTest, SilentBoardEndsTheRequestWithATimeout) {
  m_board.Silence();
  ASSERT_TRUE(m_engine.SendCommand(CMD_VERSION, 3, 100));
  const CNotification timeout = Next();
  EXPECT_EQ(timeout.nMessage, WM_LOADER_TIMEOUT);
  EXPECT_EQ(timeout.wParam, CMD_VERSION);
  EXPECT_EQ(m_engine.Statistics().nSends, 3u);
}

TEST_F(EngineWinTest, StopReturnsAtOnceWhileTheWorkerWaitsOnTheLink) {
  m_board.Silence();
  ASSERT_TRUE(m_engine.SendCommand(CMD_ERASE, 3, 5000));
  Sleep(50);
  const auto start = Clock::now();
  m_engine.StopWorker();
  // Well within one resend interval: the stop did not wait for the request.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}
}  // namespace
