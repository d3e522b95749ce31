#pragma once
#include <cstdint>
#include <string>

#include "cli/production_options.h"
#include "protocol/commands.h"

/// The command that a run carries out.
enum class Command { NONE, PROGRAM, ERASE, WRITE, VERIFY, VERSION, START, INFO, LIST };

constexpr uint32_t DEFAULT_USB_VENDOR_ID = 0x4D8;
constexpr uint32_t DEFAULT_USB_PRODUCT_ID = 0x3C;
constexpr uint32_t DEFAULT_SERIAL_BAUD = 115200;
constexpr uint16_t DEFAULT_UDP_PORT = 6234;
constexpr const char* DEFAULT_HID_SYSFS_ROOT = "/sys/class/hidraw";
constexpr const char* DEFAULT_HID_DEV_ROOT = "/dev";
/// --timeout-scale may stretch or shrink intervals within this range.
constexpr double MIN_TIMEOUT_SCALE = 0.01;
constexpr double MAX_TIMEOUT_SCALE = 1000.0;

/// Everything the command line says, checked and with defaults filled in.
struct COptions {
  Command command = Command::NONE;
  std::string strFile;  ///< HEX file of program, write, verify and info

  LinkType linkType = LINK_USB;  ///< USB when no link option is given
  uint32_t nVendorId = DEFAULT_USB_VENDOR_ID;
  uint32_t nProductId = DEFAULT_USB_PRODUCT_ID;
  std::string strSerialDevice;
  uint32_t nBaud = DEFAULT_SERIAL_BAUD;
  std::string strUdpHost;  ///< dotted IPv4 or a host name, resolved when the link opens
  uint16_t nUdpPort = DEFAULT_UDP_PORT;
  std::string strHidSysfsRoot = DEFAULT_HID_SYSFS_ROOT;
  std::string strHidDevRoot = DEFAULT_HID_DEV_ROOT;

  bool bQuiet = false;
  bool bJson = false;
  bool bStart = false;  ///< program: run the application after a verified run
  double dTimeoutScale = 1.0;

  /// Several boards, reports, shaped records, watching (cli/production_options.h).
  CProductionOptions production;
};

/// What parsing the command line came to.
struct CParseResult {
  bool bRun = false;     ///< false: nothing to run; exit with nExitStatus
  int nExitStatus = 0;   ///< 0 after --help / --version, 2 after a usage error
  std::string strError;  ///< the usage error, already printed unless bJson
  bool bJson = false;    ///< --json was asked for (also when parsing failed)
  COptions options;
};

/// Parses argv. Help and version texts and (outside JSON mode) usage errors
/// are printed here; the caller reports a usage error as a JSON result.
CParseResult ParseCommandLine(int argc, char** argv);

/// Parses "VID:PID" (hexadecimal, optional 0x prefixes, 1..4 digits each).
/// False for anything else.
bool ParseUsbIds(const std::string& text, uint32_t* vendorId, uint32_t* productId);

/// Splits "HOST[:PORT]"; the port is 1..65535, DEFAULT_UDP_PORT when absent.
/// False for an empty host or a bad port.
bool ParseUdpTarget(const std::string& text, std::string* host, uint16_t* port);

/// Checks of one link option's value: an empty string when it is good, else
/// the usage error. The UDP and USB checks also give the parsed value.
std::string CheckSerialDevice(const std::string& device);
std::string CheckUdpTarget(const std::string& target, std::string* host, uint16_t* port);
std::string CheckUsbIds(const std::string& ids, uint32_t* vendorId, uint32_t* productId);
/// True when --usb was given an empty value ("--usb=" or "--usb ''"), which
/// CLI11 cannot tell from --usb alone.
bool UsbGivenBlank(int argc, char** argv);
constexpr const char* USB_BLANK_ERROR =
    "--usb: the IDs are empty; give VID:PID, e.g. --usb 4D8:3C, or --usb alone for the default";
