// board-sim for Windows: the bootloader's side of the protocol on a loopback
// UDP port (pseudo-terminals and hidraw trees are Linux-only).

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/win32.h"
#include "sim/board_server.h"
#include "sim/options.h"
#include "sim/transport_udp.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;
constexpr size_t RECEIVE_BUFFER_SIZE = 65536;  // a whole datagram

/// Signalled by Ctrl-C, Ctrl-Break and the console's close: the main loop stops.
HANDLE g_hStop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_hStop);
  return TRUE;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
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
  if (options.eTransport != ETransportKind::UDP) {
    std::fprintf(stderr, "board-sim: only --udp is available on Windows (--pty and --hid-tree are Linux-only)\n");
    return EXIT_USAGE;
  }
  g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  CUdpTransport udp;
  const EOpenResult result = udp.Open(options.strUdpEndpoint, error);
  if (result != EOpenResult::OK) {
    std::fprintf(stderr, "board-sim: %s\n", error.c_str());
    return result == EOpenResult::USAGE ? EXIT_USAGE : EXIT_SETUP;
  }
  const SOCKET socket = static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned>(udp.Fd())));
  WSAEVENT readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT || WSAEventSelect(socket, readable, FD_READ) != 0) {
    std::fprintf(stderr, "board-sim: WSAEventSelect: %s\n", SystemErrorText(WSAGetLastError()).c_str());
    return EXIT_SETUP;
  }
  char address[32];
  inet_ntop(AF_INET, &udp.Bound().sin_addr, address, sizeof address);
  // Whoever started the board waits for this line before connecting.
  std::printf("udp %s:%u\n", address, static_cast<unsigned>(ntohs(udp.Bound().sin_port)));
  std::fflush(stdout);

  CBoardServer server(options);
  static uint8_t s_receiveBuffer[RECEIVE_BUFFER_SIZE];
  for (;;) {
    const uint64_t nowNs = NowNs();
    const uint64_t nextDueNs = server.Flush(udp, nowNs);
    const bool finishing = server.IsFinishing();
    if (finishing && server.IsIdle()) break;
    DWORD waitMs = INFINITE;
    if (nextDueNs != 0) waitMs = nextDueNs > nowNs ? static_cast<DWORD>((nextDueNs - nowNs + 999999) / 1000000) : 0;
    // Once the request limit is reached only the stop is watched.
    const HANDLE handles[2] = {g_hStop, readable};
    const DWORD waited = WaitForMultipleObjects(finishing ? 1 : 2, handles, FALSE, waitMs);
    if (waited == WAIT_OBJECT_0) {
      if (options.bVerbose) std::fprintf(stderr, "board-sim: interrupted, stopping\n");
      break;
    }
    if (waited != WAIT_OBJECT_0 + 1) continue;
    WSAResetEvent(readable);
    // Every datagram that waits: the event is set again only by new ones.
    for (;;) {
      const ssize_t n = udp.Receive(s_receiveBuffer, sizeof s_receiveBuffer);
      if (n < 0) {
        std::fprintf(stderr, "board-sim: receive failed: %s\n", SystemErrorText(WSAGetLastError()).c_str());
        server.Finish();
        return 0;
      }
      if (n == 0) break;
      server.Received(udp, s_receiveBuffer, static_cast<size_t>(n), NowNs());
    }
  }
  server.Finish();
  return 0;
}
