/*
 * Names boards for people and for matching, and picks the HID device a board means. Label builds
 * on Kind and Device; Identity prefers the USB serial number and falls back to Label.
 * MeantHidDevice applies HidDeviceFits to each device in turn.
 */
#include "cli/options/board_target.h"

#include <filesystem>

#include "cli/output/text_format.h"
#include "platform/file_path.h"

namespace {
/// The same node, whatever name leads to it (a link, the kernel name).
bool SamePath(const std::string& a, const std::string& b) {
  // Equal names need no file system, so they match even when the node is gone.
  if (a == b) return true;
  std::error_code ignored;
  // With an error code the call does not throw for a missing path; it returns false, meaning no
  // match.
  return std::filesystem::equivalent(PathFromUtf8(a), PathFromUtf8(b), ignored);
}
}  // namespace

const char* LinkKindName(LinkType type) {
  switch (type) {
    case LINK_SERIAL:
      return "serial";
    case LINK_ETHERNET:
      return "udp";
    default:
      return "usb";
  }
}

const char* CBoardTarget::Kind() const { return LinkKindName(type); }

std::string CBoardTarget::Device() const {
  if (type == LINK_ETHERNET) return strDevice + ":" + std::to_string(nUdpPort);
  if (type == LINK_USB && strDevice.empty()) return UsbIdsText(nVendorId, nProductId);
  return strDevice;
}

std::string CBoardTarget::Label() const {
  std::string label = std::string(Kind()) + " " + Device();
  // A known node already singles out the device, so the serial number is added only to bare IDs.
  if (type == LINK_USB && strDevice.empty() && !strSerialNumber.empty()) label += " serial number " + strSerialNumber;
  return label;
}

std::string CBoardTarget::Identity() const {
  if (type == LINK_USB && !strSerialNumber.empty())
    return "usb " + UsbIdsText(nVendorId, nProductId) + " serial number " + strSerialNumber;
  return Label();
}

bool HidDeviceFits(const CBoardTarget& board, const CHidDeviceInfo& device) {
  return device.IsUsbDevice(board.nVendorId, board.nProductId) &&
         (board.strDevice.empty() || SamePath(board.strDevice, device.strNodePath)) &&
         (board.strSerialNumber.empty() || board.strSerialNumber == device.strSerialNumber);
}

const CHidDeviceInfo* MeantHidDevice(const CBoardTarget& board, const std::vector<CHidDeviceInfo>& devices,
                                     size_t* fitting) {
  const CHidDeviceInfo* meant = nullptr;
  size_t count = 0;
  for (const CHidDeviceInfo& device : devices) {
    if (!HidDeviceFits(board, device)) continue;
    // The pointer leads into `devices` and is valid only as long as that vector is unchanged.
    // Counting goes on after the first match, so a caller can notice ambiguity.
    if (meant == nullptr) meant = &device;
    ++count;
  }
  if (fitting != nullptr) *fitting = count;
  return meant;
}
