#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32.h"
#include "sim/transport_udp.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 6234;
/// SIO_UDP_CONNRESET, which mingw-w64's headers lack.
constexpr DWORD UDP_CONNRESET_IOCTL = _WSAIOW(IOC_VENDOR, 12);

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned>(fd))); }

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
  if (m_fd >= 0) closesocket(AsSocket(m_fd));
}

EOpenResult CUdpTransport::Open(const std::string& text, std::string& error) {
  const EOpenResult parsed = ParseLoopbackEndpoint(text, m_bound, error);
  if (parsed != EOpenResult::OK) return parsed;
  if (!StartWinsock()) {
    error = "Winsock did not start";
    return EOpenResult::FAILED;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    error = "socket: " + SystemErrorText(WSAGetLastError());
    return EOpenResult::FAILED;
  }
  m_fd = static_cast<int>(s);
  if (bind(s, reinterpret_cast<const sockaddr*>(&m_bound), sizeof m_bound) != 0) {
    error = "bind " + text + ": " + SystemErrorText(WSAGetLastError());
    return EOpenResult::FAILED;
  }
  // A loader that went away must not make the next receive fail.
  BOOL reportResets = FALSE;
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
    return (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEMSGSIZE) ? 0 : -1;
  }
  // Bound to loopback, nothing else can reach the socket; checked anyway so
  // that a reply can never leave the machine.
  if (fromLength < static_cast<int>(sizeof from) || from.sin_family != AF_INET || !IsLoopback(from.sin_addr)) return 0;
  m_peer = from;
  m_bHavePeer = true;
  return n;
}

bool CUdpTransport::Send(const uint8_t* bytes, size_t length) {
  if (!m_bHavePeer) return false;
  return sendto(AsSocket(m_fd), reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
                reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) == static_cast<int>(length);
}
