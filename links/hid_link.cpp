// The USB HID link's parts that do not depend on the system.
#include "links/hid_link.h"

#include "platform/device_watch.h"

// Destruction closes the device: a descriptor or handle and a watching
// thread must not outlive the link.
CHidLink::~CHidLink() { Close(); }

void CHidLink::SetRoots(std::string sysfsRoot, std::string devRoot) {
  m_strSysfsRoot = std::move(sysfsRoot);
  m_strDevRoot = std::move(devRoot);
}
