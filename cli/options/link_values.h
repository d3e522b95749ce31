#pragma once
// The values of the link options, parsed and checked: one set of checks for
// the command line, the environment and the config file.
#include <cstdint>
#include <string>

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
/// `name` is how the place that gave the value names it in the message
/// ("--udp", "LOADER_UDP", "config.ini: udp").
std::string CheckSerialDevice(const std::string& device, const std::string& name = "--serial");
std::string CheckUdpTarget(const std::string& target, std::string* host, uint16_t* port,
                           const std::string& name = "--udp");
std::string CheckUsbIds(const std::string& ids, uint32_t* vendorId, uint32_t* productId,
                        const std::string& name = "--usb");
/// The rate of a serial link: one of 9600, 19200, 38400, 57600, 115200.
std::string CheckBaud(const std::string& baud, uint32_t* value, const std::string& name = "--baud");
/// True when --usb was given an empty value ("--usb=" or "--usb ''"), which
/// CLI11 cannot tell from --usb alone.
bool UsbGivenBlank(int argc, char** argv);
constexpr const char* USB_BLANK_ERROR =
    "--usb: the IDs are empty; give VID:PID, e.g. --usb 4D8:3C, or --usb alone for the default";
