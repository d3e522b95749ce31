/*
 * Builds the names of a link from the board options, switching on the link type. LinkTarget gives
 * the bare form, and the other two wrap it in words where it fits. A type other than serial or
 * Ethernet is treated as USB HID.
 */
#include "cli/board/link_text.h"

#include "cli/output/text_format.h"

std::string LinkTarget(const COptions& options) {
  switch (options.board.type) {
    case LINK_SERIAL:
      return options.board.strDevice;
    case LINK_ETHERNET:
      return options.board.strDevice + ":" + std::to_string(options.board.nUdpPort);
    default:
      return UsbIdsText(options.board.nVendorId, options.board.nProductId);
  }
}

std::string LinkText(const COptions& options) {
  switch (options.board.type) {
    case LINK_SERIAL:
      return options.board.strDevice;
    case LINK_ETHERNET:
      return "UDP " + LinkTarget(options);
    default:
      break;
  }
  std::string text = "USB HID " + LinkTarget(options);
  // For HID, strDevice is an optional node path, so it extends the IDs instead of replacing them
  // as a serial port name does.
  if (!options.board.strDevice.empty()) text += " at " + options.board.strDevice;
  if (!options.board.strSerialNumber.empty()) text += " with serial number '" + options.board.strSerialNumber + "'";
  return text;
}

std::string BoardPlace(const COptions& options) {
  switch (options.board.type) {
    case LINK_SERIAL:
      return "the board on " + options.board.strDevice + " at " + std::to_string(options.board.nBaud) + " baud";
    case LINK_ETHERNET:
      return "the board at " + LinkTarget(options);
    default:
      return "the board on " + LinkText(options);
  }
}
