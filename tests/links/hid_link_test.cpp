/*
 * Runs the HID link against a made-up sysfs and device directory whose nodes are mostly
 * pseudo-terminals, so a test plays the board by reading and writing the master end. A test builds
 * the tree first, gives its two roots to the link and then opens by vendor and product ID. Error
 * messages are caught by a recorder that has to exist before Open is called. The path of the
 * opened device is kept for the whole process, and root ignores file modes, so the tests that
 * depend on either run in a child process.
 */
#include "links/hid_link.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "link_test_support.h"
#include "platform/notify.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t VID = 0x04D8;
constexpr uint32_t PID = 0x003C;
// The form of HID_ID in a node's uevent file: bus, vendor and product in hex. Bus 0003 is USB and
// 0005 is Bluetooth.
const char* const BOARD_ID = "0003:000004D8:0000003C";
// Belongs to VID and PID above and has to change with them. The message prints the IDs without
// leading zeros.
const std::string NOT_FOUND = "USB Device with VID= 0x4D8 and PID= 0x3C is not found";

/// The report that carries `count` data bytes: ID 0, the bytes, 0xFF after them.
std::vector<uint8_t> Report(const uint8_t* data, size_t count) {
  // `count` may be at most 64, as the copy starts after the ID byte and does not check for the end
  // of the report.
  std::vector<uint8_t> report(HID_REPORT_SIZE, 0xFF);
  report[0] = 0;
  std::copy(data, data + count, report.begin() + 1);
  return report;
}
}  // namespace

TEST(HidLink, OpensTheLowestNumberedUsbNodeWithTheIds) {
  struct Node {
    const char* szName;
    const char* szId;
  };
  struct Case {
    const char* szWhat;
    std::vector<Node> nodes;
    uint32_t nVid, nPid;
    const char* szExpected;  ///< nullptr: not found
    std::string strMessage;
  };
  // Sorted as text, hidraw10 would come before hidraw2, so the numeric case tells the two orders
  // apart. In the last two cases the node carries the very ID asked for, yet Open must refuse it
  // for not fitting 16 bits, and the message shows the full value rather than its low half.
  const Case cases[] = {
      {"match", {{"hidraw0", BOARD_ID}}, VID, PID, "hidraw0", ""},
      {"numeric order", {{"hidraw10", BOARD_ID}, {"hidraw2", BOARD_ID}}, VID, PID, "hidraw2", ""},
      {"other product first", {{"hidraw1", "0003:000004D8:0000003D"}, {"hidraw3", BOARD_ID}}, VID, PID, "hidraw3", ""},
      {"bluetooth bus", {{"hidraw0", "0005:000004D8:0000003C"}}, VID, PID, nullptr, NOT_FOUND},
      {"no device", {}, VID, PID, nullptr, NOT_FOUND},
      {"vid above 0xFFFF",
       {{"hidraw0", "0003:000104D8:0000003C"}},
       0x104D8,
       PID,
       nullptr,
       "USB Device with VID= 0x104D8 and PID= 0x3C is not found"},
      {"pid above 0xFFFF",
       {{"hidraw0", "0003:000004D8:0001003C"}},
       VID,
       0x1003C,
       nullptr,
       "USB Device with VID= 0x4D8 and PID= 0x1003C is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // A new tree for each case, so no node is left over from the one before. It is declared before
    // the link and so outlives it.
    CFakeHidTree tree;
    for (const Node& node : c.nodes) tree.Add(node.szName, node.szId);
    CHidLink link(tree.Sys(), tree.Dev());
    CMessageRecorder recorder;
    EXPECT_EQ(link.Open(c.nVid, c.nPid, nullptr), c.szExpected != nullptr);
    EXPECT_EQ(link.IsOpen(), c.szExpected != nullptr);
    if (c.szExpected != nullptr) {
      EXPECT_TRUE(recorder.m_messages.empty());
      // The link is asked whether it matches the expected node's path, which shows which of
      // several nodes was opened.
      EXPECT_TRUE(link.MatchesDevicePath(tree.Node(c.szExpected).c_str()));
    } else {
      // An assertion rather than an expectation, because the lines below index the first message.
      ASSERT_EQ(recorder.m_messages.size(), 1u);
      EXPECT_EQ(recorder.m_messages[0].strText, c.strMessage);
      EXPECT_EQ(recorder.m_messages[0].strCaption, "");
      EXPECT_EQ(recorder.m_messages[0].icon, MessageIcon::Error);
    }
  }
}

// A system without the hidraw class directory is treated like one without the board: a single
// not-found message and a false result.
TEST(HidLink, MissingSysfsRootIsNotFound) {
  CScratchDir dir;
  CHidLink link(dir.Path() + "/no/sys/class/hidraw", dir.Path() + "/dev");
  CMessageRecorder recorder;
  EXPECT_FALSE(link.Open(VID, PID, nullptr));
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(recorder.Texts(), std::vector<std::string>{NOT_FOUND});
}

// Enumeration does not filter as Open does: the Bluetooth node is listed too. The nodes are added
// with 10 before 2 and must come back in numeric order.
TEST(HidLink, EnumerationListsEveryNodeWithItsIdsAndName) {
  CFakeHidTree tree;
  tree.Add("hidraw10", "0005:0000046D:0000B023");
  tree.Add("hidraw2", BOARD_ID);
  const auto devices = EnumerateHidDevices(tree.Sys(), tree.Dev());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].strNodePath, tree.Node("hidraw2"));
  EXPECT_EQ(devices[0].nBus, 3u);
  EXPECT_EQ(devices[0].nVendorId, VID);
  EXPECT_EQ(devices[0].nProductId, PID);
  EXPECT_EQ(devices[0].strName, "Test Board");
  EXPECT_EQ(devices[1].strNodePath, tree.Node("hidraw10"));
  EXPECT_EQ(devices[1].nBus, 5u);
  EXPECT_EQ(devices[1].nVendorId, 0x046Du);
}

TEST(HidLink, WriteCutsTheFrameInto65ByteReports) {
  CFakeHidTree tree;
  CPtyPair& pty = tree.Add("hidraw0", BOARD_ID);
  CHidLink link(tree.Sys(), tree.Dev());
  ASSERT_TRUE(link.Open(VID, PID, nullptr));
  // Each byte equals its index, so a byte lost or moved at a report boundary shows in the
  // comparison.
  std::vector<uint8_t> frame(130);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);

  // An empty frame gives 0 and puts nothing on the wire, not even a report of padding.
  EXPECT_EQ(link.Write(frame.data(), 0), 0);
  EXPECT_TRUE(pty.ReadMaster(1, 50).empty());

  EXPECT_NE(link.Write(frame.data(), 64), 0);
  const std::vector<uint8_t> first = Report(frame.data(), 64);
  // One byte more than expected is asked for, so that a surplus byte would show up in the result.
  EXPECT_EQ(pty.ReadMaster(first.size() + 1, 100), first);

  // The 65th byte needs a report of its own: ID 0, that byte and 63 bytes of 0xFF. The board sees
  // 130 bytes in all.
  EXPECT_NE(link.Write(frame.data(), 65), 0);
  std::vector<uint8_t> both = Report(frame.data() + 64, 1);
  both.insert(both.begin(), first.begin(), first.end());
  EXPECT_EQ(pty.ReadMaster(both.size() + 1, 100), both);
}

TEST(HidLink, ReadTakesOneWholeReport) {
  CFakeHidTree tree;
  CPtyPair& pty = tree.Add("hidraw0", BOARD_ID);
  CHidLink link(tree.Sys(), tree.Dev());
  ASSERT_TRUE(link.Open(VID, PID, nullptr));
  uint8_t buffer[245] = {};
  // Starts at 1 so that the 0 checked below must have come from Read. With nothing to read, it has
  // to return within a second.
  uint16_t count = 1;
  EXPECT_LT(ElapsedMs([&] { count = link.Read(buffer, sizeof buffer); }), 1000);
  EXPECT_EQ(count, 0);

  // Both reports go out in one write, and a pseudo-terminal keeps no boundary between them.
  // Although the buffer has room for 128 bytes, Read must stop at 64 and leave the rest for the
  // next call. Incoming reports carry no ID byte.
  uint8_t report[2 * HID_REPORT_DATA_SIZE];
  for (size_t i = 0; i < sizeof report; ++i) report[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(write(pty.Master(), report, sizeof report), static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(link.Read(buffer, sizeof buffer), HID_REPORT_DATA_SIZE);
  EXPECT_TRUE(std::equal(report, report + 64, buffer));
  EXPECT_EQ(link.Read(buffer, sizeof buffer), HID_REPORT_DATA_SIZE);
  EXPECT_TRUE(std::equal(report + 64, report + 128, buffer));

  // A report that arrives in two pieces across reads is still delivered whole.
  ASSERT_EQ(write(pty.Master(), report, 30), 30);
  // 30 bytes are not yet a report, so Read gives 0 but must keep them: the 34 that follow complete
  // the 64.
  EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
  ASSERT_EQ(write(pty.Master(), report + 30, 34), 34);
  EXPECT_EQ(link.Read(buffer, sizeof buffer), HID_REPORT_DATA_SIZE);
  // The buffer last held the second report, whose bytes all differ from these, so old contents
  // cannot pass.
  EXPECT_TRUE(std::equal(report, report + 64, buffer));

  // The device goes away: reads give nothing and writes fail, both bounded.
  pty.CloseMaster();
  EXPECT_LT(ElapsedMs([&] { count = link.Read(buffer, sizeof buffer); }), 1000);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(link.Write(report, 64), 0);
}

TEST(HidLink, RemovalOfTheNodeIsPostedWithItsPath) {
  CFakeHidTree tree;
  tree.Add("hidraw0", BOARD_ID);
  tree.Add("hidraw1", "0003:000004D8:00000001");
  CQueueNotifyTarget target;  // outlives the link, whose watch posts to it
  CHidLink link(tree.Sys(), tree.Dev());
  ASSERT_TRUE(link.Open(VID, PID, &target));
  // Another node going away says nothing.
  fs::remove(tree.Node("hidraw1"));
  // Removed second on purpose: a notice wrongly posted for hidraw1 would be first in the queue and
  // fail the path check below.
  fs::remove(tree.Node("hidraw0"));
  CNotification notification;
  // The notice comes from the link's watch and not from the removal call itself, so the test waits
  // for it, up to 2000 ms.
  ASSERT_TRUE(target.Wait(&notification, 2000));
  EXPECT_EQ(notification.nMessage, WM_DEVICE_REMOVED);
  EXPECT_EQ(notification.strDevicePath, tree.Node("hidraw0"));
  EXPECT_EQ(target.Pending(), 0u);
}

TEST(HidLink, ClosedLinkDoesNothingButRemembersItsDevice) {
  CFakeHidTree tree;
  tree.Add("hidraw0", BOARD_ID);
  CHidLink link(tree.Sys(), tree.Dev());
  ASSERT_TRUE(link.Open(VID, PID, nullptr));
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  uint8_t buffer[64] = {};
  EXPECT_EQ(link.Write(buffer, 64), 0);
  EXPECT_EQ(link.Read(buffer, 64), 0);
  // The path is compared without regard to case, even in its directories. It is compared in full,
  // though: hidraw01 begins with hidraw0 and is still refused.
  std::string upper = tree.Node("hidraw0");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(link.MatchesDevicePath(upper.c_str()));
  EXPECT_FALSE(link.MatchesDevicePath(tree.Node("hidraw01").c_str()));
  EXPECT_FALSE(link.MatchesDevicePath(""));
}

TEST(HidLink, NoDeviceMatchesBeforeTheFirstSuccessfulOpen) {
  // The stored path is process-wide: ask in a fresh process, where no other
  // test has opened a device.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child starts the test program anew and runs just this test. A
  // plain fork would inherit a path stored by an earlier test.
  EXPECT_EXIT(
      {
        CHidLink link;
        const bool matched = link.MatchesDevicePath("") || link.MatchesDevicePath("/dev/hidraw0");
        std::exit(matched ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

/// Exit code 0 when opening the board in `tree` as an ordinary user fails
/// with the permission message and then the not-found message.
int OpenAsOrdinaryUser(const CFakeHidTree& tree) {
  // Giving up root cannot be undone, so this must run in a child process. Exit code 2 tells a
  // failed switch of user from a failed check, which gives 1.
  if (geteuid() == 0 && setuid(65534) != 0) return 2;
  CHidLink link(tree.Sys(), tree.Dev());
  CMessageRecorder recorder;
  const bool opened = link.Open(VID, PID, nullptr);
  // Order counts: the refused node is reported first, then the search ends without a device. The
  // second "Permission denied" is the system's error text.
  const std::vector<std::string> expected = {
      "Permission denied opening " + tree.Node("hidraw4") +
          ": Permission denied. Access comes from the udev rule 70-loader-hid.rules, which the loader package "
          "installs (from the source tree: sudo install -m 644 udev/70-loader-hid.rules /etc/udev/rules.d/). "
          "Reload the rules and apply them to a board already plugged in with: sudo udevadm control --reload && "
          "sudo udevadm trigger --subsystem-match=hidraw --action=change",
      NOT_FOUND};
  return !opened && recorder.Texts() == expected ? 0 : 1;
}

TEST(HidLink, PermissionDeniedNamesTheNode) {
  CFakeHidTree tree;
  // The node is made by hand as a plain file, since the open is meant to fail before anything is
  // read from it. The uevent line must carry the board's IDs, or the node would be passed over
  // without an attempt to open it.
  fs::create_directories(tree.Sys() + "/hidraw4/device");
  std::ofstream(tree.Sys() + "/hidraw4/device/uevent") << "HID_ID=" << BOARD_ID << "\n";
  std::ofstream(tree.Node("hidraw4")) << "";
  chmod(tree.Node("hidraw4").c_str(), 0);
  // The ordinary user must be able to pass through the root directory, or the failure would not
  // come from the node's own mode of 0.
  chmod(tree.Root().c_str(), 0755);
  // Root opens anything: the open runs as an ordinary user in a child.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The fast style forks here, so the child works on the tree just built. The function's result
  // becomes the exit code, 0 meaning that the open failed with both messages.
  EXPECT_EXIT(std::exit(OpenAsOrdinaryUser(tree)), ::testing::ExitedWithCode(0), "");
}
