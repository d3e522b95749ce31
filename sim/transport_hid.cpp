/*
 * Builds a fake device tree whose node links to a pseudo-terminal, then converts between report
 * units and plain bytes. Open records each path it creates in m_created, and RemoveTree walks that
 * list backwards. Receive keeps a partly filled unit between calls, so a report may arrive in
 * fragments.
 */
#include "sim/transport_hid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

CHidTransport::~CHidTransport() { RemoveTree(); }

bool CHidTransport::MakeDir(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) == 0) {
    m_created.push_back(path);
    return true;
  }
  struct stat info {};
  // A folder that was there before is accepted but not recorded, so RemoveTree does not try to
  // delete it.
  if (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

// After a failure the parts already made stay recorded, and RemoveTree or the destructor clears
// them away.
bool CHidTransport::Open(const std::string& root, uint32_t vendorId, uint32_t productId, std::string& error) {
  if (!m_pty.Open(error)) return false;
  m_strRoot = root;
  while (m_strRoot.size() > 1 && m_strRoot.back() == '/') m_strRoot.pop_back();
  const std::string device = m_strRoot + "/sys/class/hidraw/hidraw0/device";
  for (const char* part : {"", "/sys", "/sys/class", "/sys/class/hidraw", "/sys/class/hidraw/hidraw0",
                           "/sys/class/hidraw/hidraw0/device", "/dev"})
    if (!MakeDir(m_strRoot + part, error)) return false;

  const std::string node = m_strRoot + "/dev/hidraw0";
  // symlink refuses an existing name, which is how a tree left by another run is noticed.
  if (symlink(m_pty.SlavePath().c_str(), node.c_str()) != 0) {
    error = node + ": " + std::strerror(errno);
    return false;
  }
  m_created.push_back(node);

  const std::string ueventPath = device + "/uevent";
  // The "x" makes creation exclusive: an existing uevent file is neither overwritten nor recorded
  // for removal.
  FILE* uevent = std::fopen(ueventPath.c_str(), "wx");
  if (uevent == nullptr) {
    error = ueventPath + ": " + std::strerror(errno);
    return false;
  }
  m_created.push_back(ueventPath);
  std::fprintf(uevent,
               "DRIVER=hid-generic\n"
               "HID_ID=0003:%08X:%08X\n"
               "HID_NAME=Simulated Bootloader\n"
               "HID_PHYS=usb-board-sim/input0\n"
               "HID_UNIQ=\n"
               "MODALIAS=hid:b0003g0001v%08Xp%08X\n",
               vendorId, productId, vendorId, productId);
  // The text may still be buffered until here, so a full disk can first show up as a failed close.
  if (std::fclose(uevent) != 0) {
    error = ueventPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void CHidTransport::RemoveTree() {
  // Only what Open made, newest first, so folders are empty when their turn comes.
  for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) remove(it->c_str());
  m_created.clear();
}

ssize_t CHidTransport::Receive(uint8_t* buffer, size_t capacity) {
  uint8_t raw[HID_OUTPUT_UNIT * 16];
  const size_t want = capacity < sizeof raw ? capacity : sizeof raw;
  const ssize_t n = m_pty.Read(raw, want);
  if (n <= 0) return n;
  // The terminal may hand a report over in pieces; only whole units count,
  // and the report ID in front of each is dropped.
  size_t out = 0;
  // A first read of 40 bytes returns 0 and leaves m_nUnitFill at 40; 90 more bytes complete two
  // units and return 128.
  for (ssize_t i = 0; i < n; ++i) {
    m_unit[m_nUnitFill++] = raw[i];
    if (m_nUnitFill == HID_OUTPUT_UNIT) {
      std::memcpy(buffer + out, m_unit + 1, HID_DATA_BYTES);
      out += HID_DATA_BYTES;
      m_nUnitFill = 0;
    }
  }
  return static_cast<ssize_t>(out);
}

bool CHidTransport::Send(const uint8_t* bytes, size_t length) {
  // Unlike the units Receive takes apart, these carry no report ID. A reply of 100 bytes becomes
  // two writes, the second with 36 bytes and 28 of padding.
  return SendAsInputReports(bytes, length,
                            [this](const uint8_t* report) { return m_pty.Write(report, HID_DATA_BYTES); });
}
