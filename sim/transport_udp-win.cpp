/*
 * Runs the loopback UDP transport on Winsock. Open parses the endpoint, binds a socket and reads
 * the bound address back. Receive remembers the sender of each datagram it accepts, and Send
 * addresses replies to that peer. The socket is kept as an int, which AsSocket widens again for
 * the calls outside Open.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32.h"
#include "sim/transport_udp.h"

namespace {

/// SIO_UDP_CONNRESET, which mingw-w64's headers lack.
constexpr DWORD UDP_CONNRESET_IOCTL = _WSAIOW(IOC_VENDOR, 12);

// Going through unsigned prevents sign extension: 0x80000004 stays that value in a 64-bit SOCKET
// instead of gaining high one bits.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned>(fd))); }

}  // namespace

CUdpTransport::~CUdpTransport() {
  if (m_fd >= 0) closesocket(AsSocket(m_fd));
}

EOpenResult CUdpTransport::Open(const std::string& text, std::string& error) {
  const EOpenResult parsed = ParseLoopbackEndpoint(text, m_bound, error);
  if (parsed != EOpenResult::OK) return parsed;
  // Has to come before socket(), which fails while Winsock is not started.
  if (!StartWinsock()) {
    error = "Winsock did not start";
    return EOpenResult::FAILED;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    error = "socket: " + SystemErrorText(WSAGetLastError());
    return EOpenResult::FAILED;
  }
  // Stored before bind, so that the destructor closes the socket if bind fails.
  m_fd = static_cast<int>(s);
  if (bind(s, reinterpret_cast<const sockaddr*>(&m_bound), sizeof m_bound) != 0) {
    error = "bind " + text + ": " + SystemErrorText(WSAGetLastError());
    return EOpenResult::FAILED;
  }
  // A loader that went away must not make the next receive fail.
  BOOL reportResets = FALSE;
  // WSAIoctl requires a place for the byte count when no overlapped structure is passed; the value
  // is not used.
  DWORD returned = 0;
  (void)WSAIoctl(s, UDP_CONNRESET_IOCTL, &reportResets, sizeof reportResets, nullptr, 0, &returned, nullptr, nullptr);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int length = sizeof m_bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&m_bound), &length);
  return EOpenResult::OK;
}

ssize_t CUdpTransport::Receive(uint8_t* buffer, size_t capacity) {
  sockaddr_in from{};
  int fromLength = sizeof from;
  const int n = recvfrom(AsSocket(m_fd), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    const int error = WSAGetLastError();
    // An empty queue, a reset report and a datagram larger than the buffer all count as nothing
    // usable; other errors mean the transport broke.
    return (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEMSGSIZE) ? 0 : -1;
  }
  // Bound to loopback, nothing else can reach the socket; checked anyway so
  // that a reply can never leave the machine.
  if (fromLength < static_cast<int>(sizeof from) || from.sin_family != AF_INET || !IsLoopback(from.sin_addr)) return 0;
  // Set only after the checks, so a refused datagram leaves the previous peer in place.
  m_peer = from;
  m_bHavePeer = true;
  return n;
}

bool CUdpTransport::Send(const uint8_t* bytes, size_t length) {
  if (!m_bHavePeer) return false;
  return sendto(AsSocket(m_fd), reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
                reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) == static_cast<int>(length);
}
