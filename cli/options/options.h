#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options/production_options.h"
#include "protocol/commands.h"

/// The command that a run carries out.
enum class Command { NONE, PROGRAM, ERASE, WRITE, VERIFY, VERSION, START, INFO, LIST, CONFIG, DOCTOR, HELP };
/// The command's name as it is typed ("program"); empty for NONE.
const char* CommandName(Command command);

/// How progress is shown on stderr (JSON mode: whether progress events are written).
enum class ProgressStyle {
  AUTO,   ///< a bar on a terminal, plain lines otherwise
  BAR,    ///< a line redrawn in place
  LINES,  ///< a line per step and one at every 10 %
  NONE,
};

constexpr uint32_t DEFAULT_USB_VENDOR_ID = 0x4D8;
constexpr uint32_t DEFAULT_USB_PRODUCT_ID = 0x3C;
constexpr uint32_t DEFAULT_SERIAL_BAUD = 115200;
constexpr uint16_t DEFAULT_UDP_PORT = 6234;
constexpr const char* DEFAULT_HID_SYSFS_ROOT = "/sys/class/hidraw";
constexpr const char* DEFAULT_HID_DEV_ROOT = "/dev";
/// --timeout-scale may stretch or shrink intervals within this range.
constexpr double MIN_TIMEOUT_SCALE = 0.01;
constexpr double MAX_TIMEOUT_SCALE = 1000.0;
/// --wait SECONDS at most (about 11.5 days; 0 waits without end).
constexpr double MAX_WAIT_SECONDS = 1e6;
/// The name of the config file in the user's config folder.
constexpr const char* CONFIG_FILE_NAME = "config.ini";

/// Where a setting came from, from the lowest precedence to the highest.
enum class SettingOrigin { DEFAULT, CONFIG_FILE, ENVIRONMENT, COMMAND_LINE };

struct CSettingSource {
  SettingOrigin origin = SettingOrigin::DEFAULT;
  std::string strName;  ///< the variable ("LOADER_SERIAL") or the config file's path; empty otherwise
  /// How `loader config` and the link line name it: "default", "command line",
  /// "LOADER_SERIAL", or the file's path.
  std::string Text() const;
};

/// One setting in effect, as `loader config` prints it.
struct CSettingRow {
  std::string strName;   ///< "serial", "baud", ...
  std::string strValue;  ///< empty: not set
  CSettingSource source;
  std::string strNote;  ///< e.g. "not used: the link is UDP"
};

/// Everything the command line, the environment and the config file say,
/// checked and with defaults filled in.
struct COptions {
  Command command = Command::NONE;
  std::string strFile;       ///< HEX file of program, write, verify and info
  std::string strHelpTopic;  ///< help COMMAND: the command; empty for the main help

  LinkType linkType = LINK_USB;  ///< USB when no link option is given anywhere
  CSettingSource linkSource;     ///< where the link (its kind and target) came from
  uint32_t nVendorId = DEFAULT_USB_VENDOR_ID;
  uint32_t nProductId = DEFAULT_USB_PRODUCT_ID;
  std::string strHidDevice;        ///< USB: open this node alone (one of several boards)
  std::string strHidSerialNumber;  ///< USB: open the device with this serial-number string
  std::string strSerialDevice;
  uint32_t nBaud = DEFAULT_SERIAL_BAUD;
  std::string strUdpHost;  ///< dotted IPv4 or a host name, resolved when the link opens
  uint16_t nUdpPort = DEFAULT_UDP_PORT;
  std::string strHidSysfsRoot = DEFAULT_HID_SYSFS_ROOT;
  std::string strHidDevRoot = DEFAULT_HID_DEV_ROOT;
  bool bHidRootsGiven = false;  ///< --hid-sysfs-root or --hid-dev-root was given
  std::string strSystemRoot;    ///< doctor: where /etc, /usr, /proc, /run, /dev and /sys are ("" is /)

  bool bWait = false;
  double dWaitSeconds = 0;  ///< with bWait: how long to wait for the board; 0 without end

  bool bQuiet = false;
  bool bJson = false;
  ProgressStyle progress = ProgressStyle::AUTO;
  int nVerbosity = 0;        ///< -v 1: steps with timing; -vv 2: also every frame
  std::string strTraceFile;  ///< --trace FILE: every frame into FILE
  bool bStart = false;       ///< program: run the application after a verified run
  double dTimeoutScale = 1.0;

  std::string strConfigFile;          ///< the config file asked for or looked for; empty when none can be
  bool bConfigFileGiven = false;      ///< --config named it
  bool bConfigFileRead = false;       ///< it existed and was read
  std::vector<CSettingRow> settings;  ///< for `loader config`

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

/// Parses argv, then takes what the command line leaves open from the
/// environment (LOADER_USB, LOADER_SERIAL, LOADER_BAUD, LOADER_UDP,
/// LOADER_DEVICE, LOADER_SERIAL_NUMBER) and then from the config file
/// (--config FILE, else config.ini in the user's config folder). Help and
/// version texts and (outside JSON mode) usage errors are printed here; the
/// caller reports a usage error as a JSON result.
CParseResult ParseCommandLine(int argc, char** argv);

/// The help of `topic` (a command, or "" for the whole program), as `loader
/// help TOPIC` prints it; empty for an unknown topic.
std::string HelpText(const std::string& topic);

/// Parses "VID:PID" (hexadecimal, optional 0x prefixes, 1..4 digits each).
/// False for anything else.
bool ParseUsbIds(const std::string& text, uint32_t* vendorId, uint32_t* productId);

/// Splits "HOST[:PORT]"; the port is 1..65535, DEFAULT_UDP_PORT when absent.
/// False for an empty host or a bad port.
bool ParseUdpTarget(const std::string& text, std::string* host, uint16_t* port);
/// Why `host` (given with option or setting `name`) is a malformed IPv4
/// address, e.g. "10.1.2.3.4"; empty for a well-formed address or a host
/// name. Decided from the text alone, before any name lookup.
std::string MalformedIpv4(const std::string& name, const std::string& host);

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
