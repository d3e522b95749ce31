#pragma once
#include <cstdint>
#include <string>

/// The IPv4 address of `host` in network order: the dotted form first, else
/// a name lookup. False when it is neither.
bool ResolveIpv4(const std::string& host, uint32_t* address);
