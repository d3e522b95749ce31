#include "links/udp_link.h"
#include "links/fd_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/message_box.h"

namespace {
constexpr int UDP_RECEIVE_TIMEOUT_MS = 10;
/// How long a read right after a send looks for the reply before it sleeps.
constexpr int UDP_REPLY_SPIN_US = 50;
}  // namespace

CUdpLink::CUdpLink() = default;

CUdpLink::~CUdpLink() { Close(); }

bool CUdpLink::Open(uint16_t udpPort, uint32_t ipAddress) {
  Close();  // the caller closes first; this only keeps a socket from leaking
  m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m_socket < 0) {
    m_socket = -1;
    ShowMessageBox("Socket creation failed!", "Socket Error", MessageIcon::Error,
                   std::string("cannot create a UDP socket: ") + std::strerror(errno));
    return false;
  }
  // Set as the link has always done (its failure has its own message), but
  // Read waits with poll instead: the kernel rounds SO_RCVTIMEO up to whole
  // jiffies (10 ms reads back as 12 ms at HZ=250, and waits 15-16 ms).
  const timeval timeout{0, UDP_RECEIVE_TIMEOUT_MS * 1000};
  if (setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ShowMessageBox("Failed to set the receive time out!", "", MessageIcon::Error,
                   std::string("cannot set SO_RCVTIMEO on the UDP socket: ") + std::strerror(errno));
    Close();
    return false;
  }
  m_nDestAddress = ipAddress;
  m_nDestPort = udpPort;
  m_bSent = false;
  return true;
}

bool CUdpLink::IsOpen() const { return m_socket >= 0; }

void CUdpLink::Close() {
  if (m_socket < 0) return;
  close(m_socket);
  m_socket = -1;
}

int CUdpLink::Write(const uint8_t* data, int length) {
  if (m_socket < 0 || length < 0) return -1;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(m_nDestPort);
  destination.sin_addr.s_addr = m_nDestAddress;
  // The first send gives the socket its ephemeral port, even when it fails.
  m_bSent = true;
  m_bReplyDue = true;
  const ssize_t sent = sendto(m_socket, data, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

uint16_t CUdpLink::Read(uint8_t* buffer, int capacity) {
  // Before the first send the socket has no local port, so nothing can
  // arrive; Linux would still sit out the whole time-out here.
  if (m_socket < 0 || !m_bSent || capacity <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  // MSG_TRUNC makes recvfrom report the datagram's real length, so one that
  // does not fit is recognised and dropped whole instead of cut short.
  const auto receive = [&] {
    sourceLength = sizeof source;
    return recvfrom(m_socket, buffer, static_cast<size_t>(capacity), MSG_TRUNC | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&source), &sourceLength);
  };
  ssize_t received = -1;
  // Right after a send the reply of a board on the same segment is tens of
  // microseconds away: looking for it without going to sleep saves the
  // wake-up of every exchange. Only then, and only that briefly; otherwise
  // the read waits in poll, beside the wake handle.
  if (std::exchange(m_bReplyDue, false)) {
    const auto spinEnd = now + std::chrono::microseconds(UDP_REPLY_SPIN_US);
    // Yielding between looks lets the board run first where both share a core.
    while ((received = receive()) < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < spinEnd)
      std::this_thread::yield();
  }
  if (received < 0) {
    const auto deadline = now + std::chrono::milliseconds(UDP_RECEIVE_TIMEOUT_MS);
    if (WaitForInput(m_socket, static_cast<int>(m_hWake), deadline) != ReadWait::READY) return 0;
    received = receive();
  }
  if (received <= 0 || received > capacity) return 0;
  if (source.sin_family != AF_INET || source.sin_addr.s_addr != m_nDestAddress) return 0;
  return static_cast<uint16_t>(received);
}
