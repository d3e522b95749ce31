#include "cli/board/link_text.h"

#include "cli/output/text_format.h"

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

std::string LinkTarget(const COptions& options) {
  switch (options.linkType) {
    case LINK_SERIAL:
      return options.strSerialDevice;
    case LINK_ETHERNET:
      return options.strUdpHost + ":" + std::to_string(options.nUdpPort);
    default:
      return UsbIdsText(options.nVendorId, options.nProductId);
  }
}

std::string LinkText(const COptions& options) {
  switch (options.linkType) {
    case LINK_SERIAL:
      return options.strSerialDevice;
    case LINK_ETHERNET:
      return "UDP " + LinkTarget(options);
    default:
      break;
  }
  std::string text = "USB HID " + LinkTarget(options);
  if (!options.strHidDevice.empty()) text += " at " + options.strHidDevice;
  if (!options.strHidSerialNumber.empty()) text += " with serial number '" + options.strHidSerialNumber + "'";
  return text;
}

std::string BoardPlace(const COptions& options) {
  switch (options.linkType) {
    case LINK_SERIAL:
      return "the board on " + options.strSerialDevice + " at " + std::to_string(options.nBaud) + " baud";
    case LINK_ETHERNET:
      return "the board at " + LinkTarget(options);
    default:
      return "the board on " + LinkText(options);
  }
}
