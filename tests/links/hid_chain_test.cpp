// A programming run over the USB link whose writer process has a reader of
// its own: the board's acknowledgement reaches the worker, the writer, or
// both (two readers of a hidraw node see every report, but the worker may
// take one for something else). Every record must reach the board once and
// in order, with no resend, whichever side sent the next request.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_test_support.h"
#include "links/hid_link.h"
#include "platform/notify.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"
#include "protocol/loader_engine.h"
#include "tests/core/hex_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// The writer's reader: the far end of a socket pair that the board feeds.
int g_nReaderFd = -1;
int TakeReader(const std::string&) {
  const int fd = g_nReaderFd;
  g_nReaderFd = -1;
  return fd;
}

enum class AckTo { BOTH, WORKER, WRITER };

/// How the board answers one request: where the acknowledgement goes, and
/// after how long.
struct CAnswer {
  AckTo to;
  int nDelayMs;
};

/// The board: reads the requests off the node's pty, keeps their bodies and
/// acknowledges each on the side its script names, round robin.
class CChainBoard {
 public:
  CChainBoard(int master, int readerSide, std::vector<CAnswer> script)
      : m_nMaster(master), m_nReader(readerSide), m_script(std::move(script)), m_thread([this] { Run(); }) {}
  ~CChainBoard() { Finish(); }
  /// Stops the board; the request bodies it received, in order.
  const std::vector<Bytes>& Finish() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_bodies;
  }

 private:
  void Run() {
    Bytes pending;
    CFrameReader reader;
    while (!m_bStop) {
      pollfd p{m_nMaster, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = read(m_nMaster, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      // Whole reports: ID 0, then 64 data bytes.
      for (; pending.size() >= HID_REPORT_SIZE; pending.erase(pending.begin(), pending.begin() + HID_REPORT_SIZE)) {
        reader.Feed(pending.data() + 1, HID_REPORT_DATA_SIZE);
        if (!reader.IsComplete()) continue;
        m_bodies.emplace_back(reader.Body(), reader.Body() + reader.BodyLength());
        reader.Next();
        // As a board writing flash: by then the worker has chained the next
        // request (an acknowledgement that reached only the writer before
        // that is lost for both, and the request is sent again).
        const CAnswer& answer = m_script[(m_bodies.size() - 1) % m_script.size()];
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.nDelayMs));
        Acknowledge(answer.to);
      }
    }
  }
  void Acknowledge(AckTo to) {
    const uint8_t body[1] = {CMD_PROGRAM};
    Bytes report(HID_REPORT_DATA_SIZE, 0xFF);
    EncodeBodyToFrame(body, 1, report.data(), report.size());
    if (to != AckTo::WRITER) (void)!write(m_nMaster, report.data(), report.size());
    if (to != AckTo::WORKER) (void)!write(m_nReader, report.data(), report.size());
  }

  int m_nMaster;
  int m_nReader;
  std::vector<CAnswer> m_script;
  std::vector<Bytes> m_bodies;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

TEST(HidChain, EveryRecordReachesTheBoardOnceWhicheverSideSawTheAcknowledgement) {
  // Program requests are resent after 300 ms.
  const struct {
    const char* szWhat;
    std::vector<CAnswer> script;
  } cases[] = {
      {"both readers", {{AckTo::BOTH, 20}}},
      {"the worker only", {{AckTo::WORKER, 20}}},
      // The writer sends the next request; the worker, finding no reply
      // when the resend is due, takes it as sent, and the board's answer to
      // it (after that resend time, before its own) as its reply.
      {"the writer only", {{AckTo::BOTH, 20}, {AckTo::WRITER, 100}, {AckTo::BOTH, 350}}},
  };
  CScratchDir dir;
  CHexWriter hex;
  hex.Linear(0x1D00);
  for (uint16_t i = 0; i < 60; ++i) hex.Data(static_cast<uint16_t>(i * 16), Bytes(16, static_cast<uint8_t>(i)));
  const std::string path = dir.Path() + "/image.hex";
  ASSERT_TRUE(hex.End().Save(path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    CFakeHidTree tree;
    CPtyPair& pty = tree.Add("hidraw0", "0003:000004D8:0000003C");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    g_nReaderFd = pair[0];
    SetHidReaderOpener(TakeReader);
    CLoaderEngine engine;
    engine.SetHidRoots(tree.Sys(), tree.Dev());
    CQueueNotifyTarget queue;
    ASSERT_TRUE(engine.OpenLink(LINK_USB, 0, 0, 0x4D8, 0x3C, 0, 0, nullptr));
    SetHidReaderOpener(nullptr);
    ASSERT_EQ(g_nReaderFd, -1) << "the link asked for no reader";
    ASSERT_TRUE(engine.LoadHexFile(path));
    Bytes records;
    engine.ForEachImageRecord(
        [&](const uint8_t* record, uint16_t n) { records.insert(records.end(), record, record + n); });
    {
      CChainBoard board(pty.Master(), pair[1], c.script);
      engine.StartWorker(&queue);
      ASSERT_TRUE(engine.SendCommand(CMD_PROGRAM, 3, 300));
      CNotification done;
      while (queue.Wait(&done, 10000) && done.nMessage != WM_LOADER_RESPONSE) {
      }
      EXPECT_EQ(done.nMessage, WM_LOADER_RESPONSE);
      EXPECT_EQ(done.wParam, CMD_PROGRAM);
      engine.StopWorker();
      const std::vector<Bytes>& bodies = board.Finish();
      Bytes received;
      for (const Bytes& body : bodies) {
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body[0], CMD_PROGRAM);
        received.insert(received.end(), body.begin() + 1, body.end());
      }
      EXPECT_EQ(received, records);
      EXPECT_GT(bodies.size(), c.script.size());
    }
    const CLinkStatistics statistics = engine.Statistics();
    EXPECT_EQ(statistics.nResends, 0u);
    EXPECT_EQ(statistics.nTimeouts, 0u);
    engine.CloseLink();
    close(pair[1]);
  }
}

}  // namespace
