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
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/board_server.h"
#include "sim/options.h"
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

  CBoardServer server(options);
  static uint8_t s_receiveBuffer[RECEIVE_BUFFER_SIZE];

  for (;;) {
    const uint64_t nowNs = NowNs();
    const uint64_t nextDueNs = server.Flush(*transport, nowNs);
    const bool finishing = server.IsFinishing();
    if (finishing && server.IsIdle()) break;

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
    server.Received(*transport, s_receiveBuffer, static_cast<size_t>(n), NowNs());
  }

  server.Finish();
  return 0;
}
