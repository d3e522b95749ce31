#pragma once
// A board as the command line means it: the link that reaches it and what
// picks it out among boards of the same kind. The run of one board, each
// board of a production run, the watch, `list` and the settings all speak
// of boards in this one form.
#include <cstdint>
#include <string>
#include <vector>

#include "links/hid_link.h"
#include "protocol/commands.h"
#include "protocol/link_defaults.h"

struct CBoardTarget {
  LinkType type = LINK_USB;
  /// Serial: the device. USB: the node (or interface) path, empty for the
  /// device that the IDs and the serial number pick. UDP: the host as given
  /// (dotted IPv4 or a name, resolved when the link opens).
  std::string strDevice;
  uint16_t nUdpPort = DEFAULT_UDP_PORT;
  uint32_t nVendorId = DEFAULT_USB_VENDOR_ID;
  uint32_t nProductId = DEFAULT_USB_PRODUCT_ID;
  /// USB: the serial number of the device: the one asked for, or the one
  /// the system tells for the node.
  std::string strSerialNumber;
  /// Serial: the rate.
  uint32_t nBaud = DEFAULT_SERIAL_BAUD;

  /// How tables and "[n]" lines name it: "udp 127.0.0.1:6234", "serial
  /// /dev/ttyUSB0", "usb /dev/hidraw2", "usb 04D8:003C serial number SN-b".
  std::string Label() const;
  /// The kind alone: "usb", "serial", "udp".
  const char* Kind() const;
  /// The device part of the label: host:port, the serial device, the node
  /// path (the IDs while no node is known).
  std::string Device() const;
  /// What stays the same when a USB board comes back as another node: its
  /// serial number where it has one, else its node; the device otherwise.
  std::string Identity() const;
};

/// "usb", "serial" or "udp".
const char* LinkKindName(LinkType type);

/// Whether `device` is one that `board` may mean: a USB HID device with its
/// IDs, at its node when it names one, with its serial number when it names
/// one. The one rule of the run, the production run and `list`.
bool HidDeviceFits(const CBoardTarget& board, const CHidDeviceInfo& device);

/// The device `board` means among `devices`: the first that fits, or
/// nullptr. `*fitting`, when given, counts the devices that fit.
const CHidDeviceInfo* MeantHidDevice(const CBoardTarget& board, const std::vector<CHidDeviceInfo>& devices,
                                     size_t* fitting = nullptr);
