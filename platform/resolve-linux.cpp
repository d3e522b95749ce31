/*
 * Turns a dotted address or host name into an IPv4 address, parsing first so that dotted input
 * needs no lookup.
 */
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

bool ResolveIpv4(const std::string& host, uint32_t* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
    *address = parsed.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type avoids repeated entries per address.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}
