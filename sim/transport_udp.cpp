/*
 * Runs the loopback UDP transport on POSIX sockets. Open parses and binds the endpoint, Receive
 * remembers who sent the last accepted datagram, and Send replies to that address, so nothing can
 * be sent before something was received.
 */
#include "sim/transport_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

CUdpTransport::~CUdpTransport() {
  if (m_fd >= 0) close(m_fd);
}

EOpenResult CUdpTransport::Open(const std::string& text, std::string& error) {
  const EOpenResult parsed = ParseLoopbackEndpoint(text, m_bound, error);
  if (parsed != EOpenResult::OK) return parsed;
  // Non-blocking and close-on-exec are set at creation, leaving no moment in which the socket
  // lacks them.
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
  // With port 0 the system picks a port at bind; reading the address back replaces the 0 in
  // m_bound.
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_bound), &length);
  return EOpenResult::OK;
}

ssize_t CUdpTransport::Receive(uint8_t* buffer, size_t capacity) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(m_fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  // No datagram waiting or an interrupted call is no failure, so the caller just waits again.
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
  // A datagram is sent whole or not at all, so success means the full length was taken.
  return sendto(m_fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) ==
         static_cast<ssize_t>(length);
}
