#pragma once
// Helpers of the Windows tests (run under Wine): loopback UDP peers and a
// board served in this process, with the shared recorder and scratch folder.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/win32.h"
#include "sim/board.h"
#include "sim/faults.h"
#include "tests/support/message_recorder.h"
#include "tests/support/scratch_dir.h"

/// Loopback in network order (the links take addresses so).
inline uint32_t LoopbackAddress(const char* dotted = "127.0.0.1") {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

/// A UDP socket bound to a loopback address and an ephemeral port.
class CUdpPeer {
 public:
  explicit CUdpPeer(const char* address = "127.0.0.1") {
    StartWinsock();
    m_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = LoopbackAddress(address);
    m_bBound = bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    int length = sizeof m_address;
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_address), &length);
    const DWORD timeout = 2000;
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  ~CUdpPeer() { closesocket(m_socket); }
  CUdpPeer(const CUdpPeer&) = delete;
  CUdpPeer& operator=(const CUdpPeer&) = delete;

  uint16_t Port() const { return ntohs(m_address.sin_port); }
  uint32_t Address() const { return m_address.sin_addr.s_addr; }
  SOCKET Socket() const { return m_socket; }
  bool IsBound() const { return m_bBound; }

  /// One datagram (empty after 2 s); its sender becomes the reply address.
  std::vector<uint8_t> Receive() {
    char buffer[2048];
    int length = sizeof m_replyTo;
    const int n = recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_replyTo), &length);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buffer, buffer + n);
  }
  void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    sendto(m_socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void Reply(const std::vector<uint8_t>& bytes) { SendTo(m_replyTo, bytes); }
  /// Where the last datagram came from.
  const sockaddr_in& ReplyAddress() const { return m_replyTo; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  bool m_bBound = false;
  sockaddr_in m_address{};
  sockaddr_in m_replyTo{};
};

/// The simulated board (sim/) served on a loopback UDP port by a thread of
/// this process: requests are answered at once with framed replies.
class CUdpBoard {
 public:
  CUdpBoard() : m_thread([this] { Serve(); }) {}
  ~CUdpBoard() {
    m_bStop = true;
    m_thread.join();
  }
  CUdpBoard(const CUdpBoard&) = delete;
  CUdpBoard& operator=(const CUdpBoard&) = delete;

  uint16_t Port() const { return m_peer.Port(); }
  /// The board; read it only once the traffic is over.
  CBoard& Board() { return m_board; }
  /// Stops answering (the board goes silent).
  void Silence() { m_bSilent = true; }

 private:
  void Serve() {
    CFaults framing;
    const DWORD pollMs = 20;
    setsockopt(m_peer.Socket(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&pollMs), sizeof pollMs);
    while (!m_bStop) {
      const std::vector<uint8_t> bytes = m_peer.Receive();
      for (size_t pos = 0; pos < bytes.size();) {
        pos += m_board.Feed(bytes.data() + pos, bytes.size() - pos);
        if (!m_board.HasRequest()) continue;
        CBoardReply reply;
        m_board.HandleRequest(reply);
        if (reply.nLength == 0 || m_bSilent) continue;
        uint8_t frame[SHAPED_CAPACITY];
        size_t length = 0;
        framing.Shape(reply.body, reply.nLength, frame, &length);
        m_peer.Reply(std::vector<uint8_t>(frame, frame + length));
      }
    }
  }

  CUdpPeer m_peer;
  CBoard m_board;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSilent{false};
  std::thread m_thread;  ///< last: starts once everything above exists
};
