// The engine itself against board-sim, in this process: replies that end a
// request without a notification, a reopened link, and stopping the worker.
// The resend schedule itself is tested on a clock of the test's own
// (tests/core/schedule_tests.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/notify.h"
#include "protocol/loader_engine.h"
#include "tests/support/board_sim.h"
#include "tests/support/engine_peer.h"

namespace {

using CClock = std::chrono::steady_clock;

/// Generous upper bounds: they only catch a hang, never a slow machine.
constexpr auto HANG_LIMIT = std::chrono::seconds(5);
constexpr uint32_t HANG_LIMIT_MS = 5000;
/// How long to watch for a notification that must not come.
constexpr uint32_t QUIET_WATCH_MS = 600;

int64_t MsBetween(CClock::time_point a, CClock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

/// An engine with its worker running on a link to a board started for the test.
class EngineOnBoard : public ::testing::Test {
 protected:
  void Open(SimTransport transport, const std::vector<std::string>& simArgs) {
    ASSERT_TRUE(m_sim.Start(transport, simArgs, m_dir));
    if (transport == SimTransport::UDP) {
      ASSERT_TRUE(m_engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, m_sim.UdpPort(), htonl(INADDR_LOOPBACK), &m_queue));
    } else {
      ASSERT_EQ(transport, SimTransport::HID);
      m_engine.SetHidRoots(m_sim.SysfsRoot(), m_sim.DevRoot());
      ASSERT_TRUE(m_engine.OpenLink(LINK_USB, 0, 0, 0x4D8, 0x3C, 0, 0, &m_queue));
    }
    m_engine.StartWorker(&m_queue);
  }
  void TearDown() override {
    m_engine.StopWorker();
    m_engine.CloseLink();
  }

  CScratchDir m_dir;
  CBoardSim m_sim;
  CQueueNotifyTarget m_queue;
  CLoaderEngine m_engine;
};

TEST_F(EngineOnBoard, RepliesThatPostNothingEndTheRequest) {
  // An unknown reply code ends a version request; a run-application request
  // is answered (code 5) and that reply is never posted either.
  struct {
    std::vector<std::string> simArgs;
    uint8_t nCommand;
    uint16_t nRetries;
    uint16_t nTimeoutMs;
  } const cases[] = {
      {{"--reply-code", "7"}, CMD_VERSION, 3, 200},
      {{}, CMD_RUN_APP, RUN_APP_RETRIES, RUN_APP_TIMEOUT_MS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.nCommand});
    CScratchDir dir;
    CBoardSim sim;
    ASSERT_TRUE(sim.Start(SimTransport::UDP, c.simArgs, dir));
    CQueueNotifyTarget queue;
    CLoaderEngine engine;
    ASSERT_TRUE(engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, sim.UdpPort(), htonl(INADDR_LOOPBACK), &queue));
    engine.StartWorker(&queue);
    ASSERT_TRUE(engine.SendCommand(c.nCommand, c.nRetries, c.nTimeoutMs));
    CNotification notification;
    // Longer than the whole budget: a request still running would resend or time out meanwhile.
    EXPECT_FALSE(queue.Wait(&notification, QUIET_WATCH_MS)) << "message " << notification.nMessage;
    EXPECT_EQ(Peer(engine).FramesSent(), 1u);
    EXPECT_EQ(Peer(engine).RetriesLeft(), 0u);
    engine.StopWorker();
    engine.CloseLink();
    if (c.nCommand == CMD_RUN_APP) {
      EXPECT_TRUE(sim.WaitForLine("run application"));
    }
    ASSERT_EQ(sim.Stop(), 0);
  }
}

TEST_F(EngineOnBoard, ReplyWithAnotherCommandsCodeIsTakenForAStrayOne) {
  // Every reply comes back as an erase reply: to a version request that is a
  // late answer to something else, so the request keeps its sends and times out.
  CScratchDir dir;
  CBoardSim sim;
  ASSERT_TRUE(sim.Start(SimTransport::UDP, {"--reply-code", "2"}, dir));
  CQueueNotifyTarget queue;
  CLoaderEngine engine;
  ASSERT_TRUE(engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, sim.UdpPort(), htonl(INADDR_LOOPBACK), &queue));
  engine.StartWorker(&queue);
  ASSERT_TRUE(engine.SendCommand(CMD_VERSION, 3, 100));
  CNotification notification;
  ASSERT_TRUE(queue.Wait(&notification, 5000));
  EXPECT_EQ(notification.nMessage, WM_LOADER_TIMEOUT);
  EXPECT_EQ(notification.wParam, CMD_VERSION);
  EXPECT_EQ(Peer(engine).FramesSent(), 3u);
  engine.StopWorker();
  engine.CloseLink();
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(EngineOnBoard, ReopenedLinkStartsWithNothingOutstanding) {
  // An erase is left waiting 5 s for its resend when the link is closed; on
  // the link opened next, a version request goes out at once.
  Open(SimTransport::UDP, {"--silent"});
  ASSERT_TRUE(m_engine.SendCommand(CMD_ERASE, 3, 5000));
  const auto armed = CClock::now();
  while (Peer(m_engine).FramesSent() == 0 && CClock::now() - armed < HANG_LIMIT) std::this_thread::yield();
  ASSERT_EQ(Peer(m_engine).FramesSent(), 1u);
  m_engine.StopWorker();
  m_engine.CloseLink();
  ASSERT_TRUE(m_engine.OpenLink(LINK_ETHERNET, 0, 0, 0, 0, m_sim.UdpPort(), htonl(INADDR_LOOPBACK), &m_queue));
  m_engine.StartWorker(&m_queue);
  ASSERT_TRUE(m_engine.SendCommand(CMD_VERSION, 3, 100));
  const auto rearmed = CClock::now();
  while (Peer(m_engine).FramesSent() == 1 && CClock::now() - rearmed < HANG_LIMIT) std::this_thread::yield();
  EXPECT_EQ(Peer(m_engine).FramesSent(), 2u);
  EXPECT_LT(MsBetween(rearmed, CClock::now()), 2500) << "held back by the old link's resend deadline";
}

class StopWorkerPromptly : public EngineOnBoard, public ::testing::WithParamInterface<SimTransport> {};

TEST_P(StopWorkerPromptly, WithARequestOutstanding) {
  Open(GetParam(), {"--silent"});
  ASSERT_TRUE(m_engine.SendCommand(CMD_ERASE, 3, 5000));
  while (Peer(m_engine).FramesSent() == 0 && Peer(m_engine).IsWorkerRunning())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = CClock::now();
  m_engine.StopWorker();
  // The worker leaves within one bounded link wait (100 ms at most for HID);
  // the bound here is the engine's promise, with room to spare.
  EXPECT_LT(MsBetween(before, CClock::now()), 1000);
  EXPECT_FALSE(Peer(m_engine).IsWorkerRunning());
  CNotification notification;
  EXPECT_FALSE(m_queue.Wait(&notification, 0));
}

INSTANTIATE_TEST_SUITE_P(Links, StopWorkerPromptly, ::testing::Values(SimTransport::UDP, SimTransport::HID),
                         [](const ::testing::TestParamInfo<SimTransport>& info) {
                           return std::string(TransportName(info.param));
                         });

}  // namespace
