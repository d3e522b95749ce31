// The Windows serial link: the port table, the dialog's list, and what
// opening refuses. A full exchange over a COM port runs in
// tests/windows/e2e_test.sh (COM5 mapped to a pseudo-terminal of board-sim).
#include <gtest/gtest.h>

#include "links/serial_link.h"
#include "tests/windows/win_test_support.h"

namespace {

TEST(SerialLinkWin, TheDialogListsCom1ToCom9InPortIndexOrder) {
  CSerialLink link;
  const std::vector<std::string> expected = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};
  EXPECT_EQ(link.PortNames(), expected);
  EXPECT_EQ(CSerialLink::BaudIndexOf(115200), 4);
  EXPECT_EQ(CSerialLink::BaudIndexOf(14400), -1);
}

TEST(SerialLinkWin, ListedPortsAreComNamesInNumberOrder) {
  const std::vector<std::string> ports = ListSerialPorts();
  for (size_t i = 0; i < ports.size(); ++i) {
    ASSERT_EQ(ports[i].rfind("COM", 0), 0u) << ports[i];
    if (i > 0) {
      EXPECT_LT(std::stoul(ports[i - 1].substr(3)), std::stoul(ports[i].substr(3)));
    }
  }
  EXPECT_EQ(DescribeSerialPorts().size(), ports.size());
}

TEST(SerialLinkWin, PortsThatCannotBeOpenedLeaveTheLinkClosedWithTheMessage) {
  // No port here is opened: none of these names a port that exists.
  struct {
    int nPortIndex;
    const char* devicePath;
  } const cases[] = {
      {-1, ""},                     // nothing selected in the dialog
      {25, ""},                     // beyond the table's COM25
      {0, "COM239"},                // no such port
      {0, "\\\\.\\COM238"},         // the same, in the device namespace
      {0, "C:\\Windows\\win.ini"},  // a path is not a port name
      {0, "..\\COM5"},
      {0, "/dev/ttyUSB0"},  // the Linux form
      {0, "\\\\.\\C:"},     // a drive
      {0, "\\\\.\\"},
  };
  for (const auto& c : cases) {
    CMessageRecorder messages;
    CSerialLink link;
    EXPECT_FALSE(link.Open(c.nPortIndex, 4, c.devicePath)) << c.devicePath;
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Not able to open com port!"}) << c.devicePath;
    uint8_t buffer[16];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(link.Write(buffer, 1));
    link.Close();  // closing a closed link does nothing
  }
}
}  // namespace
