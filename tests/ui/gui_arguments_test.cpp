// The dialog's command line: the link options with the command line's checks
// and messages, and the HEX file.
#include "ui/gui_arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "links/serial_link.h"

namespace {

/// Knows one name, "board.test" (127.0.0.9), and the dotted form of any
/// address: no lookup leaves the test.
bool FakeResolve(const std::string& host, uint32_t* networkOrder) {
  uint8_t octets[4] = {127, 0, 0, 9};
  if (host != "board.test") {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    octets[0] = uint8_t(a), octets[1] = uint8_t(b), octets[2] = uint8_t(c), octets[3] = uint8_t(d);
  }
  std::memcpy(networkOrder, octets, 4);
  return true;
}

bool Parse(const std::vector<std::string>& args, CGuiArguments* out, std::string* error) {
  return ParseGuiArguments(args, out, error, FakeResolve);
}

}  // namespace

// Each row pins two renderings of the same link. The label keeps the host name as typed and pads
// USB IDs to four digits (04D8:003D); the startup text shows the resolved address with the name in
// brackets, and the IDs without leading zeros (0x4D8:0x3D).
TEST(GuiArguments, LinkOptionsGiveTheValuesTheDialogTakes) {
  const struct {
    std::vector<std::string> args;
    const char* label;  // the board as the command line names it
    uint32_t ip;
    uint32_t baud;
    const char* file;
    const char* text;
  } CASES[] = {
      {{"--udp", "127.0.0.1:40001", "fw.hex"},
       "udp 127.0.0.1:40001",
       0x7F000001,
       115200,
       "fw.hex",
       "UDP 127.0.0.1:40001"},
      {{"--udp=board.test"}, "udp board.test:6234", 0x7F000009, 115200, "", "UDP 127.0.0.9:6234 (board.test)"},
      {{"fw.hex", "--serial", "/dev/pts/7", "--baud", "57600"},
       "serial /dev/pts/7",
       0,
       57600,
       "fw.hex",
       "serial port /dev/pts/7 at 57600 baud"},
      {{"--serial=COM5"}, "serial COM5", 0, 115200, "", "serial port COM5 at 115200 baud"},
      // After "--" a word is the file, whatever it looks like.
      {{"--serial", "-odd-name", "--", "--udp"},
       "serial -odd-name",
       0,
       115200,
       "--udp",
       "serial port -odd-name at 115200 baud"},
      {{"--usb", "--", "fw.hex"}, "usb 04D8:003C", 0, 115200, "fw.hex", "USB HID 0x4D8:0x3C"},
      {{"--usb", "0x4d8:3D"}, "usb 04D8:003D", 0, 115200, "", "USB HID 0x4D8:0x3D"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    CGuiArguments parsed;
    std::string error;
    // Fatal, because the checks below would otherwise compare fields that a failed parse need not
    // have filled.
    ASSERT_TRUE(Parse(c.args, &parsed, &error)) << error;
    EXPECT_TRUE(parsed.link.bGiven);
    EXPECT_EQ(parsed.link.board.Label(), c.label);
    EXPECT_EQ(parsed.link.nIpAddress, c.ip);
    // Rows without --baud expect 115200, the UDP and USB ones included, so the field holds a
    // usable rate whichever link is chosen.
    EXPECT_EQ(parsed.link.board.nBaud, c.baud);
    EXPECT_EQ(parsed.strHexFile, c.file);
    EXPECT_EQ(StartupLinkText(parsed.link), c.text);
  }
}

TEST(GuiArguments, WithoutALinkOptionTheDialogKeepsItsOwnChoice) {
  CGuiArguments parsed;
  std::string error;
  ASSERT_TRUE(Parse({"fw.hex"}, &parsed, &error)) << error;
  // A HEX file alone does not count as choosing a link, and bGiven is what tells the two apart.
  // The startup text then points to the IDs in the dialog instead of naming any.
  EXPECT_FALSE(parsed.link.bGiven);
  EXPECT_EQ(parsed.strHexFile, "fw.hex");
  EXPECT_EQ(StartupLinkText(parsed.link), "USB HID with the VID and PID shown in the dialog");
}

TEST(GuiArguments, BadValuesAreRefusedWithTheCommandLinesMessages) {
  // An empty value and a missing one are different errors: "--udp=" reports an empty address, a
  // bare "--udp" a missing argument. Repeating one link option is refused just like mixing two.
  // The error is a std::string because the empty serial device's message is put together at run
  // time from SerialPortExample().
  const struct {
    std::vector<std::string> args;
    std::string error;
  } CASES[] = {
      {{"--udp", "::1"}, "--udp: the board's address must be IPv4 (HOST[:PORT]), got \"::1\""},
      {{"--udp", "[::1]:6234"}, "--udp: the board's address must be IPv4 (HOST[:PORT]), got \"[::1]:6234\""},
      {{"--udp", "127.0.0.1:0"}, "--udp: expected HOST[:PORT] with a port of 1 to 65535, got \"127.0.0.1:0\""},
      {{"--udp="}, "--udp: the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7"},
      {{"--udp", "nowhere.test"}, "--udp: cannot resolve host \"nowhere.test\" to an IPv4 address"},
      {{"--udp"}, "--udp: 1 required HOST[:PORT] missing"},
      {{"--serial", ""},
       std::string("--serial: the device is empty; name the port, e.g. --serial ") + SerialPortExample()},
      {{"--serial", "/dev/pts/7", "--baud", "12345"}, "--baud: 12345 not in {9600,19200,38400,57600,115200}"},
      {{"--serial", "/dev/pts/7", "--baud="}, "--baud:  not in {9600,19200,38400,57600,115200}"},
      {{"--baud", "9600"}, "--baud requires --serial"},
      {{"--usb="}, "--usb: the IDs are empty; give VID:PID, e.g. --usb 4D8:3C, or --usb alone for the default"},
      {{"--usb", "4D8"}, "--usb: expected hexadecimal VID:PID, e.g. 4D8:3C, got \"4D8\""},
      {{"--udp", "127.0.0.1", "--serial", "/dev/pts/7"},
       "--udp and --serial: the dialog reaches one board; give one link option"},
      {{"--udp", "127.0.0.1", "--udp", "127.0.0.2"},
       "--udp and --udp: the dialog reaches one board; give one link option"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"a.hex", "b.hex"}, "one HEX file at most: 'a.hex' and 'b.hex'"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.error);
    CGuiArguments parsed;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &parsed, &error));
    // The whole text is compared, so any change of wording has to be made here too. That includes
    // the two spaces after "--baud:" in the "--baud=" row, where the empty value stands between
    // them.
    EXPECT_EQ(error, c.error);
  }
}
