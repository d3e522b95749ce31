// The USB HID link's parts that do not depend on the system.
#include "links/hid_link.h"

#include <algorithm>
#include <cctype>

#include "links/hid_link_common.h"
#include "platform/device_watch.h"
#include "platform/format.h"
#include "platform/message_box.h"

std::string g_strConnectedHidPath;

void ShowHidNotFound(uint32_t vendorId, uint32_t productId, const std::string& devicePath) {
  ShowMessageBox(FormatMessageText("USB Device with VID= 0x%1!X! and PID= 0x%2!X! is not found",
                                   {int64_t(vendorId), int64_t(productId)}),
                 "", MessageIcon::Error,
                 devicePath.empty() ? std::string() : "no USB HID device with these IDs at " + devicePath);
}

bool SameHidPath(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Destruction closes the device: a descriptor or handle and a watching
// thread must not outlive the link.
CHidLink::~CHidLink() { Close(); }

void CHidLink::SetRoots(std::string sysfsRoot, std::string devRoot) {
  m_strSysfsRoot = std::move(sysfsRoot);
  m_strDevRoot = std::move(devRoot);
}

bool CHidLink::MatchesDevicePath(const char* deviceName) const {
  return deviceName != nullptr && !g_strConnectedHidPath.empty() && SameHidPath(deviceName, g_strConnectedHidPath);
}
