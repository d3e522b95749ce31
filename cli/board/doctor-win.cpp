/*
 * Reports whether Windows sees the board and whether the serial port can be used. DoctorFindings
 * adds one finding for HID and one for serial. The serial check depends on the link type: with a
 * serial link the named port is looked up and then opened for a moment, otherwise the ports are
 * only listed and none is opened.
 */
#include "cli/board/doctor.h"

#include <windows.h>

#include <string>

#include "cli/output/text_format.h"
#include "links/hid_link.h"
#include "links/serial_link.h"
#include "platform/win32.h"

namespace {

// Windows needs neither a rule nor a group: every user may open a HID
// device and a COM port. What stops a first run is a board that Windows
// does not see, or a port that is missing or held by another program.

void HidPresence(const COptions& options, std::vector<CFinding>* out) {
  const std::string ids = UsbIdsText(options.board.nVendorId, options.board.nProductId);
  size_t matches = 0;
  std::string first;
  // The && lets matches++ run only for a matching device, so all matches are counted while just
  // the first one's path is kept for the text.
  for (const CHidDeviceInfo& device : EnumerateHidDevices("", ""))
    if (device.IsUsbDevice(options.board.nVendorId, options.board.nProductId) && matches++ == 0)
      first = device.strNodePath;
  // An absent board is reported with bOk true, so it adds nothing to the count of problems.
  if (matches == 0) {
    out->push_back(CFinding{"hid-device", true, "no USB HID device " + ids + " is connected",
                            "put the board into its bootloader; Device Manager then shows it under Human "
                            "Interface Devices, and doctor checks it again"});
    return;
  }
  out->push_back(CFinding{"hid-device", true,
                          "USB HID " + ids + ": " + CountOf(matches, "device") + " present (" + first +
                              (matches > 1 ? ", ..." : "") + "), which every user may open",
                          ""});
}

/// Opens `port` alone, as the serial link does: "" when it opens, else why not.
std::string PortTrouble(const std::string& port) {
  const std::wstring device = L"\\\\.\\" + WideFromUtf8(port);
  // Share mode 0 asks for the port exclusively, so the call fails while another program holds it.
  const HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return {};
  }
  // The error code is read right after the failed call, before another API call can replace it.
  return SystemErrorText(GetLastError());
}

void SerialPorts(const COptions& options, std::vector<CFinding>* out) {
  const std::vector<std::string> ports = ListSerialPorts();
  if (options.board.type == LINK_SERIAL) {
    const std::string& named = options.board.strDevice;
    bool present = false;
    // Port names ignore case on Windows, so "com3" in the options matches a listed "COM3".
    for (const std::string& port : ports) present = present || _stricmp(port.c_str(), named.c_str()) == 0;
    if (!present) {
      out->push_back(CFinding{"serial-port", false, named + " is not present",
                              "'loader list' shows the serial ports present; Device Manager shows the adapters "
                              "under Ports (COM & LPT)"});
      return;
    }
    // Opening comes after the presence test so that a missing port and a busy one get different
    // advice.
    const std::string trouble = PortTrouble(named);
    if (!trouble.empty()) {
      out->push_back(CFinding{"serial-port", false, "cannot open " + named + ": " + trouble,
                              "close the program that holds it (a terminal, another loader), or name another port"});
      return;
    }
    out->push_back(CFinding{"serial-port", true, named + " is present and free", ""});
    return;
  }
  std::string names;
  for (const std::string& port : ports) names += (names.empty() ? "" : ", ") + port;
  out->push_back(CFinding{"serial-port", true,
                          ports.empty() ? std::string("no serial ports present")
                                        : CountOf(ports.size(), "serial port") + " present: " + names,
                          ""});
}

}  // namespace

std::vector<CFinding> DoctorFindings(const COptions& options) {
  std::vector<CFinding> findings;
  HidPresence(options, &findings);
  SerialPorts(options, &findings);
  return findings;
}
