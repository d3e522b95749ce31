// The board's endpoint as given on its command line: the same parsing on
// every system.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "sim/transport_udp.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 6234;

}  // namespace

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

EOpenResult ParseLoopbackEndpoint(const std::string& text, sockaddr_in& address, std::string& error) {
  std::string host = text;
  unsigned long port = DEFAULT_PORT;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an older error would otherwise look
    // like a bad port.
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
  // Only this exact name is translated, since inet_pton takes numeric addresses and looks up no
  // names.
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
