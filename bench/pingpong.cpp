// The floor of the UDP link for the end-to-end benchmark: a bare ping-pong
// between two processes over loopback, one request outstanding at a time,
// with the request and reply sizes of a real run read from a file.
//
//   loader_bench_pingpong SIZES_FILE               both sides: a forked child answers
//   loader_bench_pingpong --serve SIZES_FILE       the answering side alone; prints
//                                                  "udp 127.0.0.1:PORT" first
//   loader_bench_pingpong --port PORT SIZES_FILE   the asking side alone
//
// The sides can run apart so that a tracer can watch the answering side
// only, exactly as it watches board-sim; --serve then waits as board-sim does
// (poll, then a non-blocking receive).
// SIZES_FILE has one exchange a line, "REQUEST_BYTES REPLY_BYTES". Both sides
// block in the kernel (no polling), which is the least any host can do per
// exchange. The asking side prints one line:
//   "exchanges N bytes_out N bytes_in N loop_ns N rtt_median_ns N rtt_p90_ns N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_DATAGRAM = 65536;
// A lost datagram on loopback would otherwise hang the benchmark for good.
constexpr int RECEIVE_TIMEOUT_S = 2;

struct CExchange {
  uint32_t nRequestBytes;
  uint32_t nReplyBytes;
};

bool ReadSizes(const char* path, std::vector<CExchange>& exchanges) {
  std::ifstream in(path);
  uint32_t request = 0;
  uint32_t reply = 0;
  while (in >> request >> reply) {
    if (request == 0 || reply == 0 || request > MAX_DATAGRAM || reply > MAX_DATAGRAM) return false;
    exchanges.push_back(CExchange{request, reply});
  }
  return in.eof() && !exchanges.empty();
}

bool SetReceiveTimeout(int fd) {
  timeval timeout{RECEIVE_TIMEOUT_S, 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// The answering side: every request gets the reply size of its exchange.
// `bPollFirst` waits in poll and then takes the datagram without blocking,
// the calls board-sim makes, so that a tracer watching either one stops it
// at the same points of an exchange; otherwise it blocks in recvfrom.
int Serve(int fd, const std::vector<CExchange>& exchanges, bool bPollFirst) {
  std::vector<uint8_t> buffer(MAX_DATAGRAM, 0x55);
  for (const CExchange& exchange : exchanges) {
    if (bPollFirst) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, RECEIVE_TIMEOUT_S * 1000) != 1) return 1;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), bPollFirst ? MSG_DONTWAIT : 0,
                               reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n != static_cast<ssize_t>(exchange.nRequestBytes)) return 1;
    if (sendto(fd, buffer.data(), exchange.nReplyBytes, 0, reinterpret_cast<const sockaddr*>(&peer), peerLength) !=
        static_cast<ssize_t>(exchange.nReplyBytes))
      return 1;
  }
  return 0;
}

int OpenServer(sockaddr_in& server) {
  // Loopback only, fixed here: the benchmark never sends anywhere else.
  server = sockaddr_in{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof server;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0 || !SetReceiveTimeout(fd)) {
    std::perror("pingpong: server socket");
    return -1;
  }
  return fd;
}

// The asking side: one request out, its reply in, the next request.
int Ask(uint16_t port, const std::vector<CExchange>& exchanges, pid_t child) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  const int clientFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (clientFd < 0 || connect(clientFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      !SetReceiveTimeout(clientFd)) {
    std::perror("pingpong: client socket");
    if (child > 0) kill(child, SIGTERM);
    return 1;
  }
  std::vector<uint8_t> buffer(MAX_DATAGRAM, 0xAA);
  std::vector<int64_t> roundTrips;
  roundTrips.reserve(exchanges.size());
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (const CExchange& exchange : exchanges) {
    const auto sent = std::chrono::steady_clock::now();
    if (send(clientFd, buffer.data(), exchange.nRequestBytes, 0) != static_cast<ssize_t>(exchange.nRequestBytes) ||
        recv(clientFd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(exchange.nReplyBytes)) {
      ok = false;
      break;
    }
    roundTrips.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent).count());
    bytesOut += exchange.nRequestBytes;
    bytesIn += exchange.nReplyBytes;
  }
  const auto loopNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  close(clientFd);
  if (child > 0) {
    if (!ok) kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "pingpong: exchange failed after %zu of %zu\n", roundTrips.size(), exchanges.size());
    return 1;
  }
  std::sort(roundTrips.begin(), roundTrips.end());
  std::printf("exchanges %zu bytes_out %llu bytes_in %llu loop_ns %lld rtt_median_ns %lld rtt_p90_ns %lld\n",
              exchanges.size(), static_cast<unsigned long long>(bytesOut), static_cast<unsigned long long>(bytesIn),
              static_cast<long long>(loopNs), static_cast<long long>(roundTrips[roundTrips.size() / 2]),
              static_cast<long long>(roundTrips[roundTrips.size() * 9 / 10]));
  return 0;
}

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--serve | --port PORT] SIZES_FILE\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 || argc == 4 ? argv[1] : "";
  if (!(argc == 2 || (argc == 3 && mode == "--serve") || (argc == 4 && mode == "--port"))) return Usage(argv[0]);
  const char* sizesPath = argv[argc - 1];
  std::vector<CExchange> exchanges;
  if (!ReadSizes(sizesPath, exchanges)) {
    std::fprintf(stderr, "pingpong: %s: expected lines of 'REQUEST_BYTES REPLY_BYTES'\n", sizesPath);
    return 2;
  }
  if (mode == "--port") {
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[2], &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return Usage(argv[0]);
    return Ask(static_cast<uint16_t>(port), exchanges, 0);
  }
  sockaddr_in server{};
  const int serverFd = OpenServer(server);
  if (serverFd < 0) return 1;
  if (mode == "--serve") {
    std::printf("udp 127.0.0.1:%u\n", ntohs(server.sin_port));
    std::fflush(stdout);
    return Serve(serverFd, exchanges, true);
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("pingpong: fork");
    return 1;
  }
  if (child == 0) _exit(Serve(serverFd, exchanges, false));
  close(serverFd);
  return Ask(ntohs(server.sin_port), exchanges, child);
}
