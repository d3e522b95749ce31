/*
 * Settles which boards a run works on by matching the requested targets against the HID devices
 * present. With all devices asked for, each device with the configured IDs becomes a target;
 * otherwise the listed boards are copied, and USB ones are completed from the device they mean.
 * For the case of no device, a trial open of the link yields the text to report.
 */
#include "cli/production/board_list.h"

#include <algorithm>

#include "links/hid_link.h"
#include "platform/message_box.h"

std::vector<CBoardTarget> ResolveBoards(const COptions& options) {
  const CProductionOptions& production = options.production;
  std::vector<CHidDeviceInfo> devices;
  // The devices are listed just when a target needs them; a run without USB boards skips the
  // enumeration.
  const bool anyUsb = production.bAllDevices || std::any_of(production.boards.begin(), production.boards.end(),
                                                            [](const CBoardTarget& b) { return b.type == LINK_USB; });
  if (anyUsb) devices = EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot);

  std::vector<CBoardTarget> boards;
  if (production.bAllDevices) {
    for (const CHidDeviceInfo& device : devices) {
      if (!device.IsUsbDevice(options.board.nVendorId, options.board.nProductId)) continue;
      CBoardTarget board;
      board.type = LINK_USB;
      board.strDevice = device.strNodePath;
      board.nVendorId = options.board.nVendorId;
      board.nProductId = options.board.nProductId;
      board.strSerialNumber = device.strSerialNumber;
      boards.push_back(board);
    }
    return boards;
  }
  for (CBoardTarget board : production.boards) {
    if (board.type == LINK_USB) {
      // The device the board means, as its own run would take it, so that
      // the report can name it.
      if (const CHidDeviceInfo* device = MeantHidDevice(board, devices)) {
        board.strDevice = device->strNodePath;
        board.strSerialNumber = device->strSerialNumber;
      }
    }
    // A USB board without a matching device is kept as it was given, so the result has the same
    // boards in the same order.
    boards.push_back(board);
  }
  return boards;
}

std::string MissingDeviceMessage(const COptions& options) {
  std::string message;
  // The handler writes into a local string, so it has to be replaced before this function returns.
  SetMessageBoxHandler([&message](const CMessageBoxRequest& request) {
    if (!message.empty()) message += '\n';
    message += request.strText;
    if (!request.strDetail.empty()) message += '\n' + request.strDetail;
  });
  CHidLink probe(options.strHidSysfsRoot, options.strHidDevRoot);
  const bool opened = probe.Open(options.board.nVendorId, options.board.nProductId, nullptr);
  probe.Close();
  SetMessageBoxHandler({});
  if (opened) return "a USB HID device with the IDs appeared while the devices were listed; run again";
  return message;
}
