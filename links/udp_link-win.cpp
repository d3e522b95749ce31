#include "links/udp_link.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>

#include "platform/message_box.h"
#include "platform/win32.h"

namespace {
constexpr DWORD UDP_RECEIVE_TIMEOUT_MS = 10;
/// SIO_UDP_CONNRESET of <mstcpip.h>, which mingw-w64's headers lack.
constexpr DWORD UDP_CONNRESET_IOCTL = _WSAIOW(IOC_VENDOR, 12);

using Clock = std::chrono::steady_clock;

DWORD RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}
}  // namespace

CUdpLink::CUdpLink() = default;

CUdpLink::~CUdpLink() { Close(); }

bool CUdpLink::Open(uint16_t udpPort, uint32_t ipAddress) {
  Close();  // the caller closes first; this only keeps a socket from leaking
  // A Winsock that did not start makes socket() fail, with its message.
  StartWinsock();
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    ShowMessageBox("Socket creation failed!", "Socket Error", MessageIcon::Error,
                   "cannot create a UDP socket: " + SystemErrorText(WSAGetLastError()));
    return false;
  }
  m_socket = s;
  // Winsock takes the receive time-out as a DWORD of milliseconds. Read waits
  // on the socket's event instead (so that a wake-up can cut it short); the
  // option is still set, as the link always has, with its own message.
  const DWORD timeout = UDP_RECEIVE_TIMEOUT_MS;
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0) {
    ShowMessageBox("Failed to set the receive time out!", "", MessageIcon::Error,
                   "cannot set SO_RCVTIMEO on the UDP socket: " + SystemErrorText(WSAGetLastError()));
    Close();
    return false;
  }
  // An ICMP port-unreachable from an absent board would otherwise make the
  // next receive fail with WSAECONNRESET; Read also skips such a report, for
  // a stack that does not take the option.
  BOOL reportResets = FALSE;
  DWORD returned = 0;
  (void)WSAIoctl(s, UDP_CONNRESET_IOCTL, &reportResets, sizeof reportResets, nullptr, 0, &returned, nullptr, nullptr);
  // Readiness as an event that Read waits on beside the wake object. This
  // makes the socket non-blocking.
  WSAEVENT readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT || WSAEventSelect(s, readable, FD_READ) != 0) {
    const std::string reason = SystemErrorText(WSAGetLastError());
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    ShowMessageBox("Socket creation failed!", "Socket Error", MessageIcon::Error,
                   "cannot wait on the UDP socket: " + reason);
    Close();
    return false;
  }
  m_hReadable = readable;
  m_nDestAddress = ipAddress;
  m_nDestPort = udpPort;
  m_bSent = false;
  return true;
}

bool CUdpLink::IsOpen() const { return m_socket != INVALID_SOCKET; }

void CUdpLink::Close() {
  if (m_socket == INVALID_SOCKET) return;
  closesocket(m_socket);
  m_socket = INVALID_SOCKET;
  if (m_hReadable != nullptr) WSACloseEvent(m_hReadable);
  m_hReadable = nullptr;
}

int CUdpLink::Write(const uint8_t* data, int length) {
  if (m_socket == INVALID_SOCKET || length < 0) return SOCKET_ERROR;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(m_nDestPort);
  destination.sin_addr.s_addr = m_nDestAddress;
  // The first send gives the socket its ephemeral port, even when it fails.
  m_bSent = true;
  return sendto(m_socket, reinterpret_cast<const char*>(data), length, 0,
                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

uint16_t CUdpLink::Read(uint8_t* buffer, int capacity) {
  // Before the first send the socket has no local port: nothing can arrive.
  if (m_socket == INVALID_SOCKET || !m_bSent || capacity <= 0) return 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(UDP_RECEIVE_TIMEOUT_MS);
  for (;;) {
    // Reset before asking: a datagram that arrives after the call sets it again.
    WSAResetEvent(m_hReadable);
    sockaddr_in source{};
    int sourceLength = sizeof source;
    const int received = recvfrom(m_socket, reinterpret_cast<char*>(buffer), capacity, 0,
                                  reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received >= 0) {
      if (source.sin_family != AF_INET || source.sin_addr.s_addr != m_nDestAddress) return 0;
      return static_cast<uint16_t>(received);
    }
    const int error = WSAGetLastError();
    // A datagram larger than the buffer is cut and reported so; it is gone
    // from the queue and its first part must not count: dropped whole.
    if (error == WSAEMSGSIZE) return 0;
    // WSAECONNRESET is the report of an earlier datagram that no one took,
    // not a datagram: wait on as for nothing yet (a datagram queued behind
    // it sets the event again). Anything else ends the read.
    if (error != WSAEWOULDBLOCK && error != WSAECONNRESET) return 0;
    const DWORD left = RemainingMs(deadline);
    if (left == 0) return 0;
    HANDLE handles[2] = {m_hReadable, reinterpret_cast<HANDLE>(m_hWake)};
    const DWORD waited = WaitForMultipleObjects(m_hWake != NO_WAKE_HANDLE ? 2 : 1, handles, FALSE, left);
    if (waited != WAIT_OBJECT_0) return 0;  // time-out or woken
  }
}
