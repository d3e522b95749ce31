/*
 * Turns the text of link options into checked values. The Parse functions answer only yes or no
 * and write their outputs on success; the Check functions wrap them or test the text themselves,
 * and word the usage error. Everything is decided from the text, without opening a device or
 * looking up a name.
 */
#include "cli/options/link_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/options/board_target.h"
#include "links/serial_link.h"

namespace {

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// Parses 1..4 hexadecimal digits with an optional 0x prefix.
bool ParseHexId(const std::string& text, uint32_t* value) {
  std::string digits = text;
  // More than two characters are required, so a bare "0x" keeps its x and fails in the digit loop.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 4) return false;
  uint32_t result = 0;
  for (const char c : digits) {
    const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
    if (nibble < 0) return false;
    // "4D8" goes 4, then 4*16+13 = 77, then 77*16+8 = 1240, which is 0x4D8.
    result = result * 16 + static_cast<uint32_t>(nibble);
  }
  *value = result;
  return true;
}

}  // namespace

bool UsbGivenBlank(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--usb=", 6) == 0 && IsBlank(argv[i] + 6)) return true;
    // A --usb that ends the command line has no next word and does not count as blank: it asks for
    // the default IDs.
    if (std::strcmp(argv[i], "--usb") == 0 && i + 1 < argc && IsBlank(argv[i + 1])) return true;
  }
  return false;
}

std::string CheckSerialDevice(const std::string& device, const std::string& name) {
  if (IsBlank(device)) return name + ": the device is empty; name the port, e.g. --serial " + SerialPortExample();
  return "";
}

std::string CheckUdpTarget(const std::string& target, std::string* host, uint16_t* port, const std::string& name) {
  if (IsBlank(target)) return name + ": the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7";
  // Caught before parsing, so that an IPv6 address such as "fe80::1" gets a message of its own
  // instead of the one about ports.
  if (target.find('[') != std::string::npos || std::count(target.begin(), target.end(), ':') > 1)
    return name + ": the board's address must be IPv4 (HOST[:PORT]), got \"" + target + "\"";
  if (!ParseUdpTarget(target, host, port))
    return name + ": expected HOST[:PORT] with a port of 1 to 65535, got \"" + target + "\"";
  // The host and port are already written here, so a caller must go by the returned text, not by
  // the outputs.
  return MalformedIpv4(name, *host);
}

std::string MalformedIpv4(const std::string& name, const std::string& host) {
  // A name whose last label is a number (a top-level domain never is) is
  // meant as an address: it is taken only as four decimal numbers, never
  // handed to a name lookup, which would read "10.1.2" or "0x7f.1" its own way.
  const std::string last = host.substr(host.rfind('.') == std::string::npos ? 0 : host.rfind('.') + 1);
  const bool numeric = !last.empty() && (last.find_first_not_of("0123456789") == std::string::npos ||
                                         last.rfind("0x", 0) == 0 || last.rfind("0X", 0) == 0);
  if (!numeric) return "";
  int parts = 0;
  bool good = true;
  for (size_t begin = 0; good && begin <= host.size(); ++parts) {
    size_t end = host.find('.', begin);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(begin, end - begin);
    // Length and digits are tested before std::stoi, which therefore cannot throw. A leading zero
    // is refused because some address parsers read "010" as octal 8.
    good = !part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos &&
           (part.size() == 1 || part[0] != '0') && std::stoi(part) <= 255;
    begin = end + 1;
  }
  // "10.1.2" has only good parts but three of them, and "10.1.2.3.4" has five, so the count is
  // needed too.
  if (good && parts == 4) return "";
  return name + ": \"" + host +
         "\" is not an IPv4 address; give four numbers of 0 to 255 separated by dots (e.g. --udp 192.0.2.7) or a "
         "host name";
}

std::string CheckUsbIds(const std::string& ids, uint32_t* vendorId, uint32_t* productId, const std::string& name) {
  if (!ParseUsbIds(ids, vendorId, productId))
    return name + ": expected hexadecimal VID:PID, e.g. 4D8:3C, got \"" + ids + "\"";
  return "";
}

std::string CheckBaud(const std::string& baud, uint32_t* value, const std::string& name) {
  char* end = nullptr;
  const unsigned long number = std::strtoul(baud.c_str(), &end, 10);
  // The size test comes before the cast: with a 64-bit unsigned long, 4294976896 would otherwise
  // wrap to 9600 and pass.
  if (baud.empty() || *end != '\0' || number > 0xFFFFFFFFul ||
      CSerialLink::BaudIndexOf(static_cast<uint32_t>(number)) < 0)
    return name + ": " + baud + " not in {9600,19200,38400,57600,115200}";
  *value = static_cast<uint32_t>(number);
  return "";
}

bool ParseUsbIds(const std::string& text, uint32_t* vendorId, uint32_t* productId) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  // Both halves go to locals first, so the outputs stay untouched when either is bad. A second
  // colon fails as a character that is no hex digit.
  uint32_t vid = 0;
  uint32_t pid = 0;
  if (!ParseHexId(text.substr(0, colon), &vid) || !ParseHexId(text.substr(colon + 1), &pid)) return false;
  *vendorId = vid;
  *productId = pid;
  return true;
}

bool ParseUdpTarget(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  std::string name = text.substr(0, colon);
  uint16_t number = DEFAULT_UDP_PORT;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // At most five digits keep std::stoul from overflowing; "99999" gets through here and fails
    // the range test below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    number = static_cast<uint16_t>(value);
  }
  if (name.empty() || name.find(':') != std::string::npos) return false;
  *host = name;
  *port = number;
  return true;
}
