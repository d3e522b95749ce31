#pragma once
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <string>

#include "sim/transport.h"

/// Why an endpoint was refused or could not be bound.
enum class EOpenResult {
  OK,
  USAGE,   ///< malformed or not a loopback address: the caller's mistake
  FAILED,  ///< the system refused (port in use, out of descriptors)
};

/// Parses "A.B.C.D[:PORT]" (or "localhost[:PORT]") into a loopback address;
/// only 127.0.0.0/8 is accepted. PORT defaults to 6234; 0 asks for a free one.
/// On USAGE `error` says why.
EOpenResult ParseLoopbackEndpoint(const std::string& text, sockaddr_in& address, std::string& error);

/// Whether `address` is in 127.0.0.0/8: the only peers the board answers.
bool IsLoopback(const in_addr& address);

/// The board on a loopback UDP port. Each reply goes to whoever sent the last
/// request, one datagram per piece.
class CUdpTransport : public CTransport {
 public:
  ~CUdpTransport() override;
  /// Binds the endpoint `text` (see ParseLoopbackEndpoint).
  EOpenResult Open(const std::string& text, std::string& error);
  /// The address bound, with the port actually chosen.
  const sockaddr_in& Bound() const { return m_bound; }

  int Fd() const override { return m_fd; }
  ssize_t Receive(uint8_t* buffer, size_t capacity) override;
  bool Send(const uint8_t* bytes, size_t length) override;

 private:
  /// The socket. On Windows a SOCKET, which like every kernel handle has 32
  /// significant bits, so an int holds it.
  int m_fd = -1;
  sockaddr_in m_bound{};
  sockaddr_in m_peer{};
  bool m_bHavePeer = false;
};
