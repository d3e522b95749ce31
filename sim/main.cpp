// board-sim: the bootloader's side of the protocol on a loopback UDP port, a
// pseudo-terminal, an existing terminal, a fake hidraw device or a real USB
// HID gadget, so the loader can be exercised without hardware.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/board_loop.h"
#include "sim/options.h"
#include "sim/transport_hid.h"
#include "sim/transport_hidg.h"
#include "sim/transport_pty.h"
#include "sim/transport_tty.h"
#include "sim/transport_udp.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;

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

/// The transport the options name, open, and the banner line that tells
/// where to connect; null with `exitStatus` set when it cannot be had.
std::unique_ptr<CTransport> OpenTransport(const CSimOptions& o, std::string& banner, int& exitStatus) {
  std::string error;
  std::unique_ptr<CTransport> transport;
  exitStatus = EXIT_SETUP;
  switch (o.eTransport) {
    case ETransportKind::UDP: {
      auto udp = std::make_unique<CUdpTransport>();
      const EOpenResult result = udp->Open(o.strUdpEndpoint, error);
      if (result == EOpenResult::USAGE) exitStatus = EXIT_USAGE;
      if (result != EOpenResult::OK) break;
      char address[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &udp->Bound().sin_addr, address, sizeof address);
      banner = std::string("udp ") + address + ":" + std::to_string(ntohs(udp->Bound().sin_port));
      transport = std::move(udp);
      break;
    }
    case ETransportKind::PTY: {
      auto pty = std::make_unique<CPtyTransport>();
      if (!pty->Open(error)) break;
      banner = "pty " + pty->SlavePath();
      transport = std::move(pty);
      break;
    }
    case ETransportKind::TTY: {
      auto tty = std::make_unique<CTtyTransport>();
      if (!tty->Open(o.strDevicePath, error)) break;
      banner = "tty " + tty->Path();
      transport = std::move(tty);
      break;
    }
    case ETransportKind::HID_TREE: {
      auto hid = std::make_unique<CHidTransport>();
      if (!hid->Open(o.strHidRoot, o.nVendorId, o.nProductId, error)) break;
      banner = "hid-tree sysfs " + hid->SysfsRoot() + " dev " + hid->DevRoot();
      transport = std::move(hid);
      break;
    }
    case ETransportKind::HID_GADGET: {
      auto gadget = std::make_unique<CHidGadgetTransport>();
      if (!gadget->Open(o.strDevicePath, error)) break;
      banner = "hid-gadget " + gadget->Path();
      transport = std::move(gadget);
      break;
    }
    case ETransportKind::NONE:
      exitStatus = EXIT_USAGE;
      break;
  }
  if (!transport && !error.empty()) std::fprintf(stderr, "board-sim: %s\n", error.c_str());
  return transport;
}

}  // namespace

int main(int argc, char** argv) {
  const CSimParseResult parsed = ParseOptions(argc, argv);
  if (!parsed.bRun) return parsed.nExitStatus;
  signal(SIGPIPE, SIG_IGN);
  const int signalFd = OpenSignalFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "board-sim: signalfd: %s\n", std::strerror(errno));
    return EXIT_SETUP;
  }
  std::string banner;
  int exitStatus = 0;
  const std::unique_ptr<CTransport> transport = OpenTransport(parsed.options, banner, exitStatus);
  if (!transport) return exitStatus;
  // Whoever started the board waits for this line before connecting.
  std::printf("%s\n", banner.c_str());
  std::fflush(stdout);

  CBoardLoop loop(parsed.options, *transport, signalFd);
  loop.Run();
  loop.Finish();
  return 0;
}
