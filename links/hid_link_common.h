#pragma once
// What the USB HID link's Linux and Windows forms share.
#include <cstdint>
#include <string>

/// Node path (Linux) or interface path (Windows) of the device found by the
/// last successful Open; kept after Close so that a removal notice that
/// arrives later is still recognised.
extern std::string g_strConnectedHidPath;

/// Shows "USB Device with VID= 0x.. and PID= 0x.. is not found", and, when
/// the link was told to open only the device at `devicePath`, that path.
void ShowHidNotFound(uint32_t vendorId, uint32_t productId, const std::string& devicePath);

/// Device paths compare without regard to case, as Windows treats them.
bool SameHidPath(const std::string& a, const std::string& b);
