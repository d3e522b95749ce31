/*
 * Turns a dotted address or host name into an IPv4 address through the wide-character Winsock
 * calls, using the first lookup result.
 */
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32.h"

bool ResolveIpv4(const std::string& host, uint32_t* address) {
  // Comes first because the name lookup below fails until Winsock has been started.
  if (!StartWinsock()) return false;
  const std::wstring wide = WideFromUtf8(host);
  in_addr parsed{};
  if (InetPtonW(AF_INET, wide.c_str(), &parsed) == 1) {
    *address = parsed.s_addr;
    return true;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(wide.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  FreeAddrInfoW(found);
  return true;
}
