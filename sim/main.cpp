// board-sim: the bootloader's side of the protocol on a loopback UDP port, a
// pseudo-terminal or a fake hidraw device, so the loader can be exercised
// without hardware.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/faults.h"
#include "sim/options.h"
#include "sim/reply_queue.h"
#include "sim/transport_hid.h"
#include "sim/transport_pty.h"
#include "sim/transport_udp.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;
constexpr size_t RECEIVE_BUFFER_SIZE = 65536;  // a whole datagram

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

/// SIGINT, SIGTERM and SIGHUP as a readable descriptor, so the one poll()
/// of the main loop sees them and nothing needs a timeout to notice a stop.
int OpenSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void PrintStats(const CBoard& board, const CFaults& faults, const CReplyQueue& queue) {
  const CBoardStats& s = board.Stats();
  std::fprintf(stderr,
               "board-sim: requests version=%" PRIu64 " erase=%" PRIu64 " program=%" PRIu64 " verify=%" PRIu64
               " run=%" PRIu64 " other=%" PRIu64 "; pieces sent=%" PRIu64 " dropped=%" PRIu64 " corrupted=%" PRIu64
               " duplicated=%" PRIu64 "; bad-crc=%" PRIu64 " overlong=%" PRIu64 "; bytes flash=%" PRIu64
               " boot=%" PRIu64 " stray=%" PRIu64 " bad-records=%" PRIu64 " malformed=%" PRIu64 "\n",
               s.nRequests[1], s.nRequests[2], s.nRequests[3], s.nRequests[4], s.nRequests[5], s.nRequests[0],
               queue.PiecesSent(), faults.Dropped(), faults.Corrupted(), faults.Duplicated(), board.BadCrcCount(),
               board.OverlongCount(), s.nFlashBytes, s.nBootBytes, s.nStrayBytes, s.nBadRecords, s.nMalformed);
}

}  // namespace

int main(int argc, char** argv) {
  CSimOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "board-sim: %s\n(see board-sim --help)\n", error.c_str());
    return EXIT_USAGE;
  }
  if (options.bHelp) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  const int signalFd = OpenSignalFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "board-sim: signalfd: %s\n", std::strerror(errno));
    return EXIT_SETUP;
  }

  std::unique_ptr<CTransport> transport;
  std::string banner;
  switch (options.eTransport) {
    case ETransportKind::UDP: {
      auto udp = std::make_unique<CUdpTransport>();
      const EOpenResult result = udp->Open(options.strUdpEndpoint, error);
      if (result != EOpenResult::OK) {
        std::fprintf(stderr, "board-sim: %s\n", error.c_str());
        return result == EOpenResult::USAGE ? EXIT_USAGE : EXIT_SETUP;
      }
      char address[32];
      inet_ntop(AF_INET, &udp->Bound().sin_addr, address, sizeof address);
      banner = std::string("udp ") + address + ":" + std::to_string(ntohs(udp->Bound().sin_port));
      transport = std::move(udp);
      break;
    }
    case ETransportKind::PTY: {
      auto pty = std::make_unique<CPtyTransport>();
      if (!pty->Open(error)) {
        std::fprintf(stderr, "board-sim: %s\n", error.c_str());
        return EXIT_SETUP;
      }
      banner = "pty " + pty->SlavePath();
      transport = std::move(pty);
      break;
    }
    case ETransportKind::HID: {
      auto hid = std::make_unique<CHidTransport>();
      if (!hid->Open(options.strHidRoot, options.nVendorId, options.nProductId, error)) {
        std::fprintf(stderr, "board-sim: %s\n", error.c_str());
        return EXIT_SETUP;
      }
      banner = "hid-tree sysfs " + hid->SysfsRoot() + " dev " + hid->DevRoot();
      transport = std::move(hid);
      break;
    }
    case ETransportKind::NONE:
      return EXIT_USAGE;
  }
  // Whoever started the board waits for this line before connecting.
  std::printf("%s\n", banner.c_str());
  std::fflush(stdout);

  CBoard board(options.board);
  CFaults faults(options.faults);
  CReplyQueue queue(options.timing);
  static uint8_t s_receiveBuffer[RECEIVE_BUFFER_SIZE];
  uint8_t shaped[SHAPED_CAPACITY];
  uint64_t handled = 0;
  bool finishing = false;  // request limit reached: only the queued replies remain

  for (;;) {
    uint64_t nowNs = NowNs();
    const uint64_t nextDueNs = queue.Flush(*transport, nowNs);
    if (finishing && queue.IsEmpty()) break;

    pollfd fds[2] = {{transport->Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    timespec wait{};
    const timespec* pWait = nullptr;
    if (nextDueNs != 0) {
      const uint64_t waitNs = nextDueNs > nowNs ? nextDueNs - nowNs : 0;
      wait.tv_sec = static_cast<time_t>(waitNs / 1000000000u);
      wait.tv_nsec = static_cast<long>(waitNs % 1000000000u);
      pWait = &wait;
    }
    // Once the request limit is reached only the signals are watched.
    const int ready = finishing ? ppoll(&fds[1], 1, pWait, nullptr) : ppoll(fds, 2, pWait, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) > 0 && options.bVerbose)
        std::fprintf(stderr, "board-sim: signal %u, stopping\n", info.ssi_signo);
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)) || finishing) continue;

    const ssize_t n = transport->Receive(s_receiveBuffer, sizeof s_receiveBuffer);
    if (n < 0) {
      std::fprintf(stderr, "board-sim: receive failed: %s\n", std::strerror(errno));
      break;
    }
    nowNs = NowNs();
    size_t pos = 0;
    while (pos < static_cast<size_t>(n)) {
      const size_t used = board.Feed(s_receiveBuffer + pos, static_cast<size_t>(n) - pos);
      const uint64_t arrivedNs = queue.NoteReceived(used, nowNs);
      pos += used;
      if (!board.HasRequest()) continue;
      if (options.bVerbose)
        std::fprintf(stderr, "board-sim: request %u, %zu body bytes\n", board.RequestBody()[0], board.RequestLength());
      CBoardReply reply;
      board.HandleRequest(reply);
      ++handled;
      if (reply.bRunApplication) {
        std::printf("run application\n");
        std::fflush(stdout);
      }
      if (reply.nLength != 0) {
        size_t length = 0;
        const int copies = faults.Shape(reply.body, reply.nLength, shaped, &length);
        if (copies > 0) queue.Push(*transport, shaped, length, copies, arrivedNs, reply.nBusyUs, nowNs);
      }
      if (options.nMaxRequests != 0 && handled >= options.nMaxRequests) {
        finishing = true;
        break;
      }
    }
  }

  if (!options.strDumpPath.empty() && !board.Flash().Dump(options.strDumpPath.c_str()))
    std::fprintf(stderr, "board-sim: --dump %s: %s\n", options.strDumpPath.c_str(), std::strerror(errno));
  PrintStats(board, faults, queue);
  return 0;
}
