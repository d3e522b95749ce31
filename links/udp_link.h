#pragma once
#include <cstdint>

#include "platform/wake_event.h"

/// The board on Ethernet: one UDP datagram per frame to the board's IPv4
/// address and port; only datagrams from that address are taken.
class CUdpLink {
 public:
  CUdpLink();
  ~CUdpLink();  ///< closes the socket if one is held
  CUdpLink(const CUdpLink&) = delete;
  CUdpLink& operator=(const CUdpLink&) = delete;

  /// `udpPort` in host order; `ipAddress` in network order (first octet in the
  /// lowest-addressed byte). Shows "Socket creation failed!" (caption "Socket
  /// Error") or "Failed to set the receive time out!" and returns false on failure.
  bool Open(uint16_t udpPort, uint32_t ipAddress);
  /// A wake object whose signal ends a Read wait early (Read then returns
  /// 0); NO_WAKE_HANDLE for none. Owned by the caller.
  void SetWakeHandle(WakeHandle handle) { m_hWake = handle; }
  bool IsOpen() const;
  void Close();
  /// Sends one datagram; the bytes sent, or -1 (SOCKET_ERROR).
  int Write(const uint8_t* data, int length);
  /// One datagram of at most `capacity` bytes from the board, waiting at most
  /// 10 ms. 0 for nothing, for a datagram too large (dropped whole) and for
  /// one from another address.
  uint16_t Read(uint8_t* buffer, int capacity);

 private:
  WakeHandle m_hWake = NO_WAKE_HANDLE;
#ifdef _WIN32
  uintptr_t m_socket = ~uintptr_t{0};  ///< SOCKET; INVALID_SOCKET while closed
  void* m_hReadable = nullptr;         ///< WSAEVENT set when a datagram waits (WSAEventSelect)
#else
  int m_socket = -1;
#endif
  uint32_t m_nDestAddress = 0;  ///< network order
  uint16_t m_nDestPort = 0;     ///< host order
  bool m_bSent = false;         ///< a send was made since Open: the socket has a local port
  bool m_bReplyDue = false;     ///< a send was made since the last read: a reply may be on its way
};
