/*
 * Checks a Linux system for what keeps the loader from its board and returns a list of findings
 * with advice. DoctorFindings runs the checks in a fixed order, and each appends to one shared
 * vector. The udev rule comes first because its path decides the advice on HID access and is read
 * again for ModemManager. Paths are built on a root prefix, so an empty root means the running
 * system's own /proc, /sys and /dev. The checks only read: commands such as a reload or usermod
 * appear as text in the findings and are not run.
 */
#include "cli/board/doctor.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/output/text_format.h"
#include "links/hid_link.h"
#include "links/serial_link.h"

namespace {

constexpr const char* RULE_FILE = "70-loader-hid.rules";
/// Where udev reads rules from, the administrator's first.
const char* const RULE_FOLDERS[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                    "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
/// brltty's rule, which claims the USB serial adapters that some braille
/// displays are built on (CH340, CP210x and others): their tty vanishes.
const char* const BRLTTY_RULES[] = {"/usr/lib/udev/rules.d/85-brltty.rules", "/lib/udev/rules.d/85-brltty.rules"};

// A file that can't be opened reads as an empty string, so callers that search the text simply
// find nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

/// True when a process of that name runs (its /proc/PID/comm).
bool ProcessRuns(const std::string& root, const std::string& name) {
  DIR* proc = opendir((root + "/proc").c_str());
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    // Only all-digit names in /proc are processes; entries such as "self" or "meminfo" are
    // skipped.
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between readdir and this read leaves comm empty, which matches no name.
    // The kernel cuts comm to 15 characters, so a longer name passed in would not match.
    std::string comm;
    std::ifstream(root + "/proc/" + pid + "/comm") >> comm;
    if (comm == name) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Falls back to the number when the group database has no entry, as for a gid of 1234 without a
// name. The name is copied into a string because a later getgrgid call may overwrite the entry.
std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

/// The group database lists the user in `gid`, but this process does not
/// have it: the membership came after the session began.
bool MemberSinceLogin(gid_t gid) {
  const passwd* user = getpwuid(getuid());
  const group* entry = getgrgid(gid);
  if (user == nullptr || entry == nullptr) return false;
  // The primary group is stored in the passwd entry and is usually missing from gr_mem, so both
  // places are looked at.
  bool listed = user->pw_gid == gid;
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member)
    listed = listed || user->pw_name == std::string(*member);
  gid_t groups[256];
  // getgroups returns -1 on failure; the clamp to 0 below then gives an empty range instead of one
  // that ends before it starts. The effective group is compared separately because the list need
  // not contain it.
  const int count = getgroups(static_cast<int>(std::size(groups)), groups);
  const bool held =
      getegid() == gid || std::find(groups, groups + std::max(count, 0), gid) != groups + std::max(count, 0);
  return listed && !held;
}

/// What to do about a device node this process may not open for reading and writing.
std::string AccessFix(const struct stat& info) {
  const std::string group = GroupName(info.st_gid);
  // Adding the user to the group again would not help here: a process keeps the groups it got at
  // login, so only a new session picks up the change.
  if (MemberSinceLogin(info.st_gid))
    return "you were added to group '" + group + "' after this session began: log out and in again";
  return "it belongs to group '" + group + "': add yourself with 'sudo usermod -aG " + group +
         " $USER', then log out and in again";
}

// Sets *rulePath, root included, only when a rule is found; the caller takes an empty path as "no
// rule". The text shown to the user leaves the root out.
CFinding UdevRule(const std::string& root, std::string* rulePath) {
  CFinding finding;
  finding.strCheck = "udev-rule";
  // The first hit wins, in the order of RULE_FOLDERS, since a file in /etc/udev/rules.d overrides
  // one of the same name in the folders after it.
  for (const char* folder : RULE_FOLDERS) {
    const std::string path = std::string(folder) + "/" + RULE_FILE;
    if (!Exists(root + path)) continue;
    *rulePath = root + path;
    finding.strText = "udev rule " + path;
    // rfind with position 0 tests for a prefix. A copy in /etc or /usr/local passes the check but
    // still carries advice; one in /usr/lib gets none.
    if (std::string(folder).rfind("/usr/local/", 0) == 0 || std::string(folder).rfind("/etc/", 0) == 0)
      finding.strFix =
          "installed by hand, udev reads it only after 'sudo udevadm control --reload'; a board that "
          "is plugged in gets it with 'sudo udevadm trigger --subsystem-match=hidraw --action=change'";
    return finding;
  }
  finding.bOk = false;
  finding.strText = "no udev rule for the board (" + std::string(RULE_FILE) + "): only root may open its hidraw node";
  finding.strFix = "install the package, or copy udev/" + std::string(RULE_FILE) +
                   " to /etc/udev/rules.d/ and run 'sudo udevadm control --reload'";
  return finding;
}

/// Whether udev tagged the node for the seat's user (its database entry
/// lists the tag); true when there is no database to ask.
bool TaggedUaccess(const std::string& root, const struct stat& info) {
  // udev names the entry of a character device by its numbers: major 240, minor 3 gives
  // /run/udev/data/c240:3.
  const std::string entry =
      root + "/run/udev/data/c" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
  if (!Exists(entry)) return true;
  const std::string data = ReadFile(entry);
  // G: lines hold the tags a device has ever had, Q: lines the current ones; either shows that the
  // rule reached the node.
  return data.find("G:uaccess") != std::string::npos || data.find("Q:uaccess") != std::string::npos;
}

void HidAccess(const COptions& options, const std::string& root, bool ruleFound, std::vector<CFinding>* out) {
  const std::string ids = UsbIdsText(options.board.nVendorId, options.board.nProductId);
  // HID roots given in the options replace the default folders whole, and the system root is then
  // not put in front of them.
  const std::string sysfs = options.bHidRootsGiven ? options.strHidSysfsRoot : root + DEFAULT_HID_SYSFS_ROOT;
  const std::string dev = options.bHidRootsGiven ? options.strHidDevRoot : root + DEFAULT_HID_DEV_ROOT;
  size_t matches = 0;
  for (const CHidDeviceInfo& device : EnumerateHidDevices(sysfs, dev)) {
    // Other HID devices, such as keyboards, are passed over; each board with the wanted IDs gets
    // its own finding.
    if (device.nVendorId != options.board.nVendorId || device.nProductId != options.board.nProductId) continue;
    ++matches;
    CFinding finding;
    finding.strCheck = "hid-access";
    struct stat info {};
    if (stat(device.strNodePath.c_str(), &info) != 0) {
      finding.bOk = false;
      finding.strText = "USB HID " + ids + " has no node " + device.strNodePath;
      finding.strFix = "replug the board";
    } else if (access(device.strNodePath.c_str(), R_OK | W_OK) == 0) {
      finding.strText = "read/write access to " + device.strNodePath + " (USB HID " + ids + ")";
    } else {
      finding.bOk = false;
      finding.strText = "no read/write access to " + device.strNodePath + " (USB HID " + ids + ")";
      // The order of these cases matters. A rule without the tag means udev has not acted on this
      // node yet; a rule with the tag, or with no database to tell, points to the session or the
      // group; without a rule, the udev-rule finding already says what to install.
      if (ruleFound && !TaggedUaccess(root, info))
        finding.strFix =
            "udev has not applied the rule to it: run 'sudo udevadm control --reload && sudo udevadm "
            "trigger --subsystem-match=hidraw --action=change'";
      else if (ruleFound)
        finding.strFix =
            "the rule gives access to the user at the seat, not to a remote login; there, " + AccessFix(info);
      else
        finding.strFix = "install the udev rule (see above)";
    }
    out->push_back(finding);
  }
  // A board that is not plugged in is not counted as a problem: bOk stays untouched, and the
  // advice only says how to get the access checked.
  if (matches == 0) {
    CFinding finding;
    finding.strCheck = "hid-access";
    finding.strText = "no USB HID device " + ids + " is connected";
    finding.strFix = "put the board into its bootloader and run doctor again to check the access to it";
    out->push_back(finding);
  }
}

void SerialAccess(const COptions& options, const std::string& root, std::vector<CFinding>* out) {
  std::vector<std::string> ports;
  for (const CSerialPortInfo& port : DescribeSerialPorts(root + "/dev", root + "/sys/class/tty"))
    ports.push_back(port.strPath);
  // The port named in the options is checked even when the listing lacks it, so a mistyped name is
  // reported as missing. The search keeps a listed port from being checked twice.
  if (options.board.type == LINK_SERIAL &&
      std::find(ports.begin(), ports.end(), options.board.strDevice) == ports.end())
    ports.push_back(options.board.strDevice);
  size_t usable = 0;
  for (const std::string& port : ports) {
    struct stat info {};
    if (stat(port.c_str(), &info) != 0) {
      out->push_back(
          CFinding{"serial-access", false, port + " does not exist", "'loader list' shows the serial ports present"});
      continue;
    }
    if (access(port.c_str(), R_OK | W_OK) == 0) {
      // Ports that open are only counted and share one finding, while each refused port gets its
      // own. With three ports and one refused, the result is one failure and one line that counts
      // 2.
      ++usable;
      continue;
    }
    out->push_back(CFinding{"serial-access", false, "no read/write access to " + port, AccessFix(info)});
  }
  // When ports exist but none is usable, the failures above stand alone and no success line
  // follows.
  if (usable > 0 || ports.empty())
    out->push_back(CFinding{"serial-access", true,
                            ports.empty() ? std::string("no serial ports present")
                                          : "read/write access to " + CountOf(usable, "serial port"),
                            ""});
}

/// ModemManager opens every new ttyACM port to see whether it is a modem,
/// and its probes eat the bytes a bootloader sends meanwhile.
void ModemManager(const std::string& root, const std::string& rulePath, std::vector<CFinding>* out) {
  CFinding finding;
  finding.strCheck = "modemmanager";
  if (!ProcessRuns(root, "ModemManager")) {
    finding.strText = "ModemManager is not running";
    out->push_back(finding);
    return;
  }
  // The rule file has to contain the ignore flag itself: a rule that only grants access leaves
  // this check failing.
  const bool boardIgnored = !rulePath.empty() && ReadFile(rulePath).find("ID_MM_DEVICE_IGNORE") != std::string::npos;
  finding.bOk = boardIgnored;
  finding.strText = boardIgnored ? "ModemManager is running; the udev rule keeps it off the board's own port"
                                 : "ModemManager is running and may probe the board's serial port";
  // A concrete rule for each USB serial adapter that is plugged in.
  std::string adapters;
  for (const CSerialPortInfo& port : DescribeSerialPorts(root + "/dev", root + "/sys/class/tty")) {
    // A port with both IDs zero has no USB device to match, so no rule can be written for it.
    if (port.nVendorId == 0 && port.nProductId == 0) continue;
    char vendor[8];
    char product[8];
    // udev compares attributes as text, and sysfs writes IDs as four lowercase hex digits: 0x4D8
    // must become "04d8" to match.
    std::snprintf(vendor, sizeof vendor, "%04x", port.nVendorId);
    std::snprintf(product, sizeof product, "%04x", port.nProductId);
    const std::string rule = std::string("ATTRS{idVendor}==\"") + vendor + "\", ATTRS{idProduct}==\"" + product +
                             "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
    // Two adapters of the same model would give the same line, so a rule already in the text is
    // not added again.
    if (adapters.find(rule) == std::string::npos) adapters += (adapters.empty() ? "" : " and ") + rule;
  }
  // The adapter advice is given even when the board's own port is covered, because that rule does
  // not match other adapters. With none plugged in, a template with VVVV and PPPP stands in for
  // the IDs.
  finding.strFix = std::string(boardIgnored ? "" : "install the package's udev rule; ") +
                   "for a USB serial adapter add a line " +
                   (adapters.empty() ? std::string("ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\", "
                                                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\" (its IDs from 'loader list')")
                                     : adapters) +
                   " to /etc/udev/rules.d/70-loader-adapters.rules and replug it";
  out->push_back(finding);
}

void Brltty(const std::string& root, std::vector<CFinding>* out) {
  CFinding finding;
  finding.strCheck = "brltty";
  // Either sign is enough: the process may be absent until an adapter is plugged in, while the
  // rule is what starts it.
  const bool running = ProcessRuns(root, "brltty");
  bool ruleFound = false;
  for (const char* rule : BRLTTY_RULES) ruleFound = ruleFound || Exists(root + rule);
  if (!running && !ruleFound) {
    finding.strText = "brltty is not installed";
    out->push_back(finding);
    return;
  }
  finding.bOk = false;
  finding.strText =
      "brltty is installed and claims USB serial adapters that braille displays use (CH340, CP210x): "
      "their port disappears as soon as it appears";
  finding.strFix =
      "without a braille display, 'sudo apt remove brltty'; else 'sudo systemctl mask "
      "brltty-udev.service' and replug the adapter";
  out->push_back(finding);
}

}  // namespace

std::vector<CFinding> DoctorFindings(const COptions& options) {
  const std::string root = options.strSystemRoot;
  std::vector<CFinding> findings;
  std::string rulePath;
  findings.push_back(UdevRule(root, &rulePath));
  HidAccess(options, root, !rulePath.empty(), &findings);
  SerialAccess(options, root, &findings);
  ModemManager(root, rulePath, &findings);
  Brltty(root, &findings);
  // Root passes the access checks whatever the rules and groups say, so those results would not
  // hold for an ordinary user.
  if (geteuid() == 0)
    findings.push_back(CFinding{"root", true, "running as root, who may open every device",
                                "run doctor as the user who runs loader to check that user's access"});
  return findings;
}
