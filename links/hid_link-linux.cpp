#include "links/hid_link.h"
#include "links/fd_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "links/hid_link_common.h"
#include "links/hid_reports.h"
#include "platform/device_watch.h"
#include "platform/message_box.h"
#include "platform/tick.h"

namespace {
constexpr uint32_t HID_MAX_ID = 0xFFFF;
constexpr const char* HIDRAW_PREFIX = "hidraw";

using Clock = std::chrono::steady_clock;

/// Reads the IDs, name and serial number from a hidraw node's uevent, whose
/// lines look like
///   HID_ID=0003:000004D8:0000003C
///   HID_NAME=Vendor Board
///   HID_UNIQ=A1B2C3
/// (bus, vendor and product in hex; HID_UNIQ is the USB serial-number
/// string, empty when the device has none). False when there is no HID_ID line.
bool ReadUevent(const std::string& path, CHidDeviceInfo* info) {
  std::ifstream file(path);
  if (!file) return false;
  bool haveId = false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("HID_ID=", 0) == 0) {
      const char* text = line.c_str() + 7;
      char* end = nullptr;
      const unsigned long bus = std::strtoul(text, &end, 16);
      if (*end != ':') continue;
      const unsigned long vendor = std::strtoul(end + 1, &end, 16);
      if (*end != ':') continue;
      const unsigned long product = std::strtoul(end + 1, &end, 16);
      info->nBus = static_cast<uint32_t>(bus);
      info->nVendorId = static_cast<uint32_t>(vendor);
      info->nProductId = static_cast<uint32_t>(product);
      haveId = true;
    } else if (line.rfind("HID_NAME=", 0) == 0) {
      info->strName = line.substr(9);
    } else if (line.rfind("HID_UNIQ=", 0) == 0) {
      info->strSerialNumber = line.substr(9);
    }
  }
  return haveId;
}

/// The number of a "hidrawN" entry, or -1 for any other name.
long HidrawNumber(const char* name) {
  const size_t prefixLength = std::strlen(HIDRAW_PREFIX);
  if (std::strncmp(name, HIDRAW_PREFIX, prefixLength) != 0) return -1;
  const char* digits = name + prefixLength;
  if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return -1;
  return std::strtol(digits, nullptr, 10);
}

/// What a user without access to the board's node is told: the node, the
/// system's reason, and how to get access.
std::string PermissionDeniedText(const std::string& node, const std::string& reason) {
  return "Permission denied opening " + node + ": " + reason +
         ". Access comes from the udev rule 70-loader-hid.rules, which the loader package installs"
         " (from the source tree: sudo install -m 644 udev/70-loader-hid.rules /etc/udev/rules.d/)."
         " Reload the rules and apply them to a board already plugged in with: sudo udevadm control --reload"
         " && sudo udevadm trigger --subsystem-match=hidraw --action=change";
}

/// A second reader of the hidraw node at `path`, for the writer process:
/// hidraw hands every input report to each open reader, so the writer sees
/// the board's replies as the worker does. -1 when it cannot be opened, or
/// when the node is not hidraw (a test's pty-backed node, whose bytes a
/// second reader would take away from the worker).
int OpenOwnReader(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  hidraw_devinfo info{};
  if (ioctl(fd, HIDIOCGRAWINFO, &info) == 0) return fd;
  close(fd);
  return -1;
}

HidReaderOpener g_pfnOpenReader = nullptr;

}  // namespace

std::vector<CHidDeviceInfo> EnumerateHidDevices(const std::string& sysfsRoot, const std::string& devRoot) {
  std::vector<std::pair<long, CHidDeviceInfo>> found;
  DIR* dir = opendir(sysfsRoot.c_str());
  if (dir == nullptr) return {};
  while (const dirent* entry = readdir(dir)) {
    const long number = HidrawNumber(entry->d_name);
    if (number < 0) continue;
    CHidDeviceInfo info;
    if (!ReadUevent(sysfsRoot + "/" + entry->d_name + "/device/uevent", &info)) continue;
    info.strNodePath = devRoot + "/" + entry->d_name;
    found.emplace_back(number, std::move(info));
  }
  closedir(dir);
  // Numeric order: hidraw2 before hidraw10.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CHidDeviceInfo> devices;
  for (auto& entry : found) devices.push_back(std::move(entry.second));
  return devices;
}

void SetHidReaderOpener(HidReaderOpener opener) { g_pfnOpenReader = opener; }

CHidLink::CHidLink(std::string sysfsRoot, std::string devRoot)
    : m_strSysfsRoot(std::move(sysfsRoot)),
      m_strDevRoot(std::move(devRoot)),
      m_pDeviceWatch(std::make_unique<CDeviceWatch>()) {}

bool CHidLink::Open(uint32_t vendorId, uint32_t productId, CNotifyTarget* notifyWindow) {
  Close();
  std::string deniedNode;
  std::string deniedReason;
  if (vendorId <= HID_MAX_ID && productId <= HID_MAX_ID) {
    for (const CHidDeviceInfo& device : EnumerateHidDevices(m_strSysfsRoot, m_strDevRoot)) {
      if (device.nBus != HID_BUS_USB || device.nVendorId != vendorId || device.nProductId != productId) continue;
      if (!m_strDeviceFilter.empty() && device.strNodePath != m_strDeviceFilter) continue;
      // Non-blocking so that Read and Write wait in poll, within their bounds.
      const int fd = open(device.strNodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        if ((errno == EACCES || errno == EPERM) && deniedNode.empty()) {
          deniedNode = device.strNodePath;
          deniedReason = std::strerror(errno);
        }
        continue;  // as with any device that cannot be opened: try the next one
      }
      m_nFd = fd;
      m_bOpen = true;
      m_bGone = false;
      m_nPendingBytes = 0;
      // Without a writer process (the system refused one) reports are
      // written here, on the worker, as before.
      const int reader = (g_pfnOpenReader != nullptr ? g_pfnOpenReader : OpenOwnReader)(device.strNodePath);
      m_writer.Start(fd, reader, HID_REPORT_DATA_SIZE, HID_WRITE_WAIT_MS);
      g_strConnectedHidPath = device.strNodePath;
      if (notifyWindow != nullptr) m_pDeviceWatch->Start(device.strNodePath, notifyWindow);
      return true;
    }
  }
  if (!deniedNode.empty()) ShowMessageBox(PermissionDeniedText(deniedNode, deniedReason), "", MessageIcon::Error);
  ShowHidNotFound(vendorId, productId, m_strDeviceFilter);
  return false;
}

bool CHidLink::IsOpen() const { return m_bOpen; }

void CHidLink::Close() {
  m_pDeviceWatch->Stop();
  // The writer process keeps the device open until its write in progress
  // returns; this close is then not the last one and cannot wait for it.
  m_writer.Stop();
  if (m_nFd >= 0) close(m_nFd);
  m_nFd = -1;
  m_bOpen = false;
  m_bGone = false;
  m_nPendingBytes = 0;
}

bool CHidLink::WriteReport(const uint8_t* report) {
  // hidraw takes a report in one write; a pty-backed node may take it in parts.
  return WriteAllBefore(m_nFd, report, HID_REPORT_SIZE, Clock::now() + std::chrono::milliseconds(HID_WRITE_WAIT_MS));
}

int CHidLink::Write(const uint8_t* data, int length) {
  if (!m_bOpen || m_nFd < 0 || length <= 0 || m_bGone) return 0;
  if (m_writer.IsRunning()) return m_writer.Queue(data, length) ? 1 : 0;
  const bool lastWritten = WriteAsReports(data, static_cast<size_t>(length), HID_REPORT_DATA_SIZE,
                                          [this](const uint8_t* report, size_t) { return WriteReport(report); });
  return lastWritten ? 1 : 0;
}

bool CHidLink::Chain(const uint8_t* frame, int length, const uint8_t* reply, int replyLength) {
  return m_bOpen && !m_bGone && m_writer.Chain(frame, length, reply, replyLength);
}

bool CHidLink::TakeChain() { return m_writer.TakeChain(); }

void CHidLink::DisarmChain() { m_writer.DisarmChain(); }

uint16_t CHidLink::Read(uint8_t* buffer, int /*capacity*/) {
  if (!m_bOpen || m_nFd < 0) return 0;
  const int waitMs = std::clamp(m_nNextReadWaitMs, 0, HID_READ_WAIT_MS);
  m_nNextReadWaitMs = HID_READ_WAIT_MS;
  // Looked at only when the first wait ends without a whole report: the
  // cheap clock.
  const auto deadline = CoarseSteadyNow() + std::chrono::milliseconds(waitMs);
  for (bool first = true; m_nPendingBytes < HID_REPORT_DATA_SIZE; first = false) {
    if (WaitForInput(m_nFd, static_cast<int>(m_hWake), deadline, false, first ? waitMs : -1) != ReadWait::READY)
      return 0;
    // An unnumbered input report arrives as its 64 data bytes, no ID byte.
    // Asking for exactly what is missing never takes bytes of the next report.
    const ssize_t n =
        read(m_nFd, m_pendingReport + m_nPendingBytes, static_cast<size_t>(HID_REPORT_DATA_SIZE - m_nPendingBytes));
    if (n > 0) {
      m_nPendingBytes += static_cast<int>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The device is gone (POLLHUP/POLLERR, EIO). poll would say so at once on
    // every pass; sitting out the read time keeps the worker from spinning
    // until the removal notice disconnects it. Writes fail from now on.
    m_bGone = true;
    WaitOutReadTime(static_cast<int>(m_hWake), deadline);
    return 0;
  }
  std::memcpy(buffer, m_pendingReport, HID_REPORT_DATA_SIZE);
  m_nPendingBytes = 0;
  return HID_REPORT_DATA_SIZE;
}
