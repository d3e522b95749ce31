#include "sim/transport_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t DEFAULT_PORT = 6234;

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

}  // namespace

EOpenResult ParseLoopbackEndpoint(const std::string& text, sockaddr_in& address, std::string& error) {
  std::string host = text;
  unsigned long port = DEFAULT_PORT;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || port > 65535) {
      error = "--udp: bad port '" + portText + "'";
      return EOpenResult::USAGE;
    }
  }
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "--udp: '" + host + "' is not an IPv4 address";
    return EOpenResult::USAGE;
  }
  if (!IsLoopback(address.sin_addr)) {
    error = "--udp: " + host + " is not a loopback address; the board binds 127.0.0.0/8 only";
    return EOpenResult::USAGE;
  }
  return EOpenResult::OK;
}

CUdpTransport::~CUdpTransport() {
  if (m_fd >= 0) close(m_fd);
}

EOpenResult CUdpTransport::Open(const std::string& text, std::string& error) {
  const EOpenResult parsed = ParseLoopbackEndpoint(text, m_bound, error);
  if (parsed != EOpenResult::OK) return parsed;
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return EOpenResult::FAILED;
  }
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&m_bound), sizeof m_bound) != 0) {
    error = "bind " + text + ": " + std::strerror(errno);
    return EOpenResult::FAILED;
  }
  socklen_t length = sizeof m_bound;
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_bound), &length);
  return EOpenResult::OK;
}

ssize_t CUdpTransport::Receive(uint8_t* buffer, size_t capacity) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(m_fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  // Bound to loopback, nothing else can reach the socket; checked anyway so
  // that a reply can never leave the machine.
  if (fromLength < sizeof from || from.sin_family != AF_INET || !IsLoopback(from.sin_addr)) return 0;
  m_peer = from;
  m_bHavePeer = true;
  return n;
}

bool CUdpTransport::Send(const uint8_t* bytes, size_t length) {
  if (!m_bHavePeer) return false;
  return sendto(m_fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) ==
         static_cast<ssize_t>(length);
}
