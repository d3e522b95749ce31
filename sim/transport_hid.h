#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "sim/transport_pty.h"

constexpr size_t HID_DATA_BYTES = 64;   ///< data bytes of one report
constexpr size_t HID_OUTPUT_UNIT = 65;  ///< what the host writes: report ID 0, then 64 bytes
constexpr uint8_t HID_PAD_BYTE = 0xFF;  ///< fills a reply's last report

/// Cuts a reply into 64-byte input reports, the last padded, and hands each
/// to `write`; every report is tried, and true when all were written.
template <typename WriteReport>
bool SendAsInputReports(const uint8_t* bytes, size_t length, WriteReport&& write) {
  bool ok = true;
  for (size_t pos = 0; pos < length; pos += HID_DATA_BYTES) {
    uint8_t report[HID_DATA_BYTES];
    const size_t take = length - pos < HID_DATA_BYTES ? length - pos : HID_DATA_BYTES;
    std::memcpy(report, bytes + pos, take);
    std::memset(report + take, HID_PAD_BYTE, HID_DATA_BYTES - take);
    ok = write(report) && ok;
  }
  return ok;
}

/// The board as a USB HID device, faked for a host that finds hidraw nodes
/// through sysfs: under a folder it builds
///   sys/class/hidraw/hidraw0/device/uevent   (DRIVER, HID_ID, HID_NAME, HID_PHYS)
///   dev/hidraw0 -> the slave of a raw pseudo-terminal
/// The host's reports arrive as 65-byte writes (report ID 0 and 64 data
/// bytes); replies go out as 64-byte input reports, the frame bytes packed
/// from the start and the last report padded with 0xFF.
class CHidTransport : public CTransport {
 public:
  ~CHidTransport() override;
  /// Builds the tree under `root` (created if missing); false with `error`
  /// set when the tree exists already or cannot be made.
  bool Open(const std::string& root, uint32_t vendorId, uint32_t productId, std::string& error);
  /// Removes what Open created, deepest first; also done on destruction.
  void RemoveTree();
  std::string SysfsRoot() const { return m_strRoot + "/sys/class/hidraw"; }
  std::string DevRoot() const { return m_strRoot + "/dev"; }

  int Fd() const override { return m_pty.MasterFd(); }
  /// The data bytes of every complete 65-byte unit that arrived.
  ssize_t Receive(uint8_t* buffer, size_t capacity) override;
  /// The bytes as ceil(length / 64) reports.
  bool Send(const uint8_t* bytes, size_t length) override;

 private:
  bool MakeDir(const std::string& path, std::string& error);

  CPty m_pty;
  std::string m_strRoot;
  std::vector<std::string> m_created;  ///< in creation order; files and folders
  uint8_t m_unit[HID_OUTPUT_UNIT] = {};
  size_t m_nUnitFill = 0;
};
