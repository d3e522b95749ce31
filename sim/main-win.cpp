// board-sim for Windows: the bootloader's side of the protocol on a loopback
// UDP port (pseudo-terminals, terminals and hidraw devices are Linux's).

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <string>

#include "sim/board_loop.h"
#include "sim/options.h"
#include "sim/transport_udp.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 1;

/// Signalled by Ctrl-C, Ctrl-Break and the console's close: the loop stops,
/// and --dump and the statistics are still written, as on SIGTERM on Linux.
HANDLE g_hStop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_hStop);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const CSimParseResult parsed = ParseOptions(argc, argv);
  if (!parsed.bRun) return parsed.nExitStatus;
  if (parsed.options.eTransport != ETransportKind::UDP) {
    std::fprintf(stderr, "board-sim: only --udp is available on Windows (the other transports are Linux's)\n");
    return EXIT_USAGE;
  }
  g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_hStop == nullptr || !SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    std::fprintf(stderr, "board-sim: cannot watch for Ctrl-C\n");
    return EXIT_SETUP;
  }

  CUdpTransport udp;
  std::string error;
  const EOpenResult result = udp.Open(parsed.options.strUdpEndpoint, error);
  if (result != EOpenResult::OK) {
    std::fprintf(stderr, "board-sim: %s\n", error.c_str());
    return result == EOpenResult::USAGE ? EXIT_USAGE : EXIT_SETUP;
  }
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &udp.Bound().sin_addr, address, sizeof address);
  // Whoever started the board waits for this line before connecting.
  std::printf("udp %s:%u\n", address, static_cast<unsigned>(ntohs(udp.Bound().sin_port)));
  std::fflush(stdout);

  CBoardLoop loop(parsed.options, udp, reinterpret_cast<intptr_t>(g_hStop));
  loop.Run();
  loop.Finish();
  return 0;
}
