// The Windows HID link against a stand-in for SetupAPI and hid.dll (Wine has
// no HID board): each fake device is a message-mode named pipe, so reads and
// writes are real overlapped I/O with whole reports, and the test plays the
// device at the pipe's other end.
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>

#include <chrono>
#include <map>
#include <memory>

#include "links/hid_link.h"
#include "links/win_hid_api.h"
#include "platform/notify.h"
#include "tests/windows/win_test_support.h"

namespace {
using Clock = std::chrono::steady_clock;

/// One device the fake SetupAPI lists.
struct CFakeDevice {
  // Compared character for character in FakeCreateFile, so the link has to open a device with the
  // exact path the enumeration gave it.
  std::wstring strPath;
  USHORT nVendorId;
  USHORT nProductId;
  std::wstring strProduct;
  std::wstring strSerialNumber;  ///< empty: the device has none
  std::wstring strPipe;          ///< the device's end, served by the test
  // Created by AddDevice and closed in TearDown; the link never sees this handle, only the client
  // end.
  HANDLE hServer = INVALID_HANDLE_VALUE;
  // False hides the device from enumeration and opening alike, while the record stays alive for
  // handles that already point to it.
  bool bPresent = true;
};

/// The fake system: devices, and the handles it gave out.
struct CFakeSystem {
  // Held by pointer so that a device keeps its address when the vector grows: the handle map, the
  // enumeration data and the tests all keep raw pointers.
  std::vector<std::unique_ptr<CFakeDevice>> devices;
  // Filled by FakeCreateFile and not pruned when a handle is closed; if the system reuses a handle
  // value, the next open overwrites its entry.
  std::map<HANDLE, CFakeDevice*> handles;
  // Counts FakeGetClassDevs alone, so zero means that no enumeration was even begun.
  int nCalls = 0;
};
// The API table holds plain function pointers, which cannot carry a context, so the fakes reach
// the current test's system through this global. It is null outside SetUp and TearDown.
CFakeSystem* g_pSystem = nullptr;
const GUID FAKE_HID_GUID = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// A marker that is compared and never dereferenced; the fakes recognise their own set by it.
const HDEVINFO FAKE_SET = reinterpret_cast<HDEVINFO>(0x5E7);

void __stdcall FakeGetHidGuid(GUID* guid) { *guid = FAKE_HID_GUID; }

HDEVINFO WINAPI FakeGetClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags) {
  ++g_pSystem->nCalls;
  EXPECT_TRUE(IsEqualGUID(*guid, FAKE_HID_GUID));
  EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  return FAKE_SET;
}

// The index counts present devices only. With three devices of which the second is absent, index 1
// gives the third and index 2 ends the list. The device's address travels in Reserved to
// FakeGetDeviceInterfaceDetail.
BOOL WINAPI FakeEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) {
  if (set != FAKE_SET || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return FALSE;
  size_t present = 0;
  for (const auto& device : g_pSystem->devices) {
    if (!device->bPresent) continue;
    if (present++ == index) {
      data->Reserved = reinterpret_cast<ULONG_PTR>(device.get());
      return TRUE;
    }
  }
  // The error by which SetupAPI tells the end of the list from a real failure.
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

// Serves the usual pair of calls: the first, without a buffer, fails with
// ERROR_INSUFFICIENT_BUFFER but reports the size, the second fills the buffer.
BOOL WINAPI FakeGetDeviceInterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                         PSP_DEVINFO_DATA) {
  const auto* device = reinterpret_cast<const CFakeDevice*>(data->Reserved);
  // Bytes, not characters, with the terminator included: a path of 10 characters needs 4 + 11 * 2
  // = 26.
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (device->strPath.size() + 1) * 2);
  if (required != nullptr) *required = needed;
  if (detail == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // SetupAPI wants the size of the fixed structure here, not that of the allocated buffer.
  EXPECT_EQ(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
  std::copy(device->strPath.c_str(), device->strPath.c_str() + device->strPath.size() + 1, detail->DevicePath);
  return TRUE;
}

BOOL WINAPI FakeDestroyDeviceInfoList(HDEVINFO set) { return set == FAKE_SET; }

// An access of 0 asks only for a device's attributes, other access for its data. Only the second
// kind touches the pipe, so looking at a device does not use up its single pipe instance.
HANDLE WINAPI FakeCreateFile(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD flags, HANDLE) {
  for (const auto& device : g_pSystem->devices) {
    if (device->strPath != path || !device->bPresent) continue;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (access == 0) {
      handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // attributes only: any handle serves
    } else {
      // The caller's flags are passed on, so the pipe is overlapped exactly when the link asked
      // for that.
      handle =
          CreateFileW(device->strPipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
      // A pipe's client end starts in byte mode, where one read could join two reports; message
      // mode keeps one read to one report.
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (handle != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    }
    // Both kinds of handle are recorded, so the attribute and string queries work on either.
    if (handle != INVALID_HANDLE_VALUE) g_pSystem->handles[handle] = device.get();
    return handle;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

// Fails for a handle that FakeCreateFile did not give out, and for a Size the caller left unset.
BOOLEAN __stdcall FakeGetAttributes(HANDLE handle, HIDD_ATTRIBUTES* attributes) {
  const auto found = g_pSystem->handles.find(handle);
  if (found == g_pSystem->handles.end() || attributes->Size != sizeof(HIDD_ATTRIBUTES)) return FALSE;
  attributes->VendorID = found->second->nVendorId;
  attributes->ProductID = found->second->nProductId;
  attributes->VersionNumber = 1;
  return TRUE;
}

BOOLEAN __stdcall FakeGetProductString(HANDLE handle, void* buffer, ULONG bytes) {
  const auto found = g_pSystem->handles.find(handle);
  if (found == g_pSystem->handles.end()) return FALSE;
  const std::wstring& product = found->second->strProduct;
  // The limit is in bytes: "board" needs (5 + 1) * 2 = 12. A buffer that is too small is left
  // untouched.
  if ((product.size() + 1) * 2 > bytes) return FALSE;
  std::copy(product.c_str(), product.c_str() + product.size() + 1, static_cast<wchar_t*>(buffer));
  return TRUE;
}

BOOLEAN __stdcall FakeGetSerialNumberString(HANDLE handle, void* buffer, ULONG bytes) {
  const auto found = g_pSystem->handles.find(handle);
  // A device without a serial number fails the call instead of returning an empty string.
  if (found == g_pSystem->handles.end() || found->second->strSerialNumber.empty()) return FALSE;
  const std::wstring& serial = found->second->strSerialNumber;
  if ((serial.size() + 1) * 2 > bytes) return FALSE;
  std::copy(serial.c_str(), serial.c_str() + serial.size() + 1, static_cast<wchar_t*>(buffer));
  return TRUE;
}

class HidLinkWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the table is installed, since the fakes use it without a null check.
    g_pSystem = &m_system;
    m_api.bHidLoaded = true;
    m_api.GetHidGuid = FakeGetHidGuid;
    m_api.GetAttributes = FakeGetAttributes;
    m_api.GetProductString = FakeGetProductString;
    m_api.GetSerialNumberString = FakeGetSerialNumberString;
    m_api.GetClassDevs = FakeGetClassDevs;
    m_api.EnumDeviceInterfaces = FakeEnumDeviceInterfaces;
    m_api.GetDeviceInterfaceDetail = FakeGetDeviceInterfaceDetail;
    m_api.DestroyDeviceInfoList = FakeDestroyDeviceInfoList;
    m_api.CreateFile = FakeCreateFile;
    SetWinHidApi(&m_api);
  }
  void TearDown() override {
    // The link goes first, while the API table, the device records and the pipes' other ends still
    // exist.
    m_link.reset();
    SetWinHidApi(nullptr);
    for (const auto& device : m_system.devices)
      if (device->hServer != INVALID_HANDLE_VALUE) CloseHandle(device->hServer);
    g_pSystem = nullptr;
  }
  // Adds a present device and returns a pointer that stays valid until the fixture ends. The
  // running number keeps paths and pipes of equal boards apart, and the process ID separates test
  // programs running at the same time.
  CFakeDevice* AddDevice(USHORT vid, USHORT pid, const std::wstring& product) {
    auto device = std::make_unique<CFakeDevice>();
    const int n = static_cast<int>(m_system.devices.size());
    // The IDs appear in decimal here, 0x04D8 as vid_1240, so correct IDs in a result can only come
    // from FakeGetAttributes.
    device->strPath = L"\\\\?\\hid#vid_" + std::to_wstring(vid) + L"&pid_" + std::to_wstring(pid) + L"#" +
                      std::to_wstring(n) + L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    device->nVendorId = vid;
    device->nProductId = pid;
    device->strProduct = product;
    device->strPipe =
        L"\\\\.\\pipe\\loader-fake-hid-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
    // A client can open the pipe as soon as it exists, without ConnectNamedPipe. There is one
    // instance and it is not connected again, so each device can be opened for data once per test.
    device->hServer =
        CreateNamedPipeW(device->strPipe.c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(device->hServer, INVALID_HANDLE_VALUE);
    m_system.devices.push_back(std::move(device));
    return m_system.devices.back().get();
  }
  /// One message the link wrote to `device`.
  static std::vector<uint8_t> TakeReport(CFakeDevice* device) {
    uint8_t buffer[256];
    DWORD got = 0;
    // Blocks until a message is there, so call it only after a write that must have produced one.
    // A message larger than the buffer fails the read and gives an empty vector.
    if (!ReadFile(device->hServer, buffer, sizeof buffer, &got, nullptr)) return {};
    return std::vector<uint8_t>(buffer, buffer + got);
  }
  static void SendReport(CFakeDevice* device, const std::vector<uint8_t>& report) {
    DWORD written = 0;
    // A failed assertion leaves this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(WriteFile(device->hServer, report.data(), static_cast<DWORD>(report.size()), &written, nullptr));
  }
  CHidLink& Link() {
    // Built on first use, so a test can install another API table before the link exists.
    if (!m_link) m_link = std::make_unique<CHidLink>();
    return *m_link;
  }

  CFakeSystem m_system;
  CWinHidApi m_api;
  CMessageRecorder m_messages;
  CQueueNotifyTarget m_target;
  std::unique_ptr<CHidLink> m_link;
};

TEST_F(HidLinkWinTest, EnumerationListsEveryInterfaceWithItsIdsAndName) {
  AddDevice(0x845E, 0x0001, L"Wine HID mouse");
  AddDevice(0x04D8, 0x003C, L"Bootloader \u00e9")->strSerialNumber = L"SN-\u00e9-0042";
  const std::vector<CHidDeviceInfo> devices = EnumerateHidDevices("", "");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].nVendorId, 0x845Eu);
  EXPECT_EQ(devices[1].nVendorId, 0x04D8u);
  EXPECT_EQ(devices[1].nProductId, 0x003Cu);
  EXPECT_EQ(devices[1].strName, "Bootloader \xC3\xA9");  // UTF-8
  EXPECT_EQ(devices[0].strSerialNumber, "");             // a device without one
  EXPECT_EQ(devices[1].strSerialNumber, "SN-\xC3\xA9-0042");
  EXPECT_EQ(devices[1].strNodePath, Utf8FromWide(m_system.devices[1]->strPath));
}

TEST_F(HidLinkWinTest, OpenTakesTheFirstMatchAndRefusesWhatCannotMatch) {
  AddDevice(0x845E, 0x0001, L"other");
  CFakeDevice* first = AddDevice(0x04D8, 0x003C, L"board one");
  AddDevice(0x04D8, 0x003C, L"board two");
  ASSERT_TRUE(Link().Open(0x4D8, 0x3C, nullptr));
  EXPECT_TRUE(Link().IsOpen());
  // Both boards have the same IDs and differ only in the number within their paths, so the path
  // shows which one was opened.
  EXPECT_TRUE(Link().MatchesDevicePath(Utf8FromWide(first->strPath).c_str()));
  Link().Close();

  struct {
    uint32_t vid, pid;
    const char* message;
  } const refused[] = {
      {0x4D8, 0x3D, "USB Device with VID= 0x4D8 and PID= 0x3D is not found"},
      {0x104D8, 0x3C, "USB Device with VID= 0x104D8 and PID= 0x3C is not found"},  // above 0xFFFF
      {0x4D8, 0x1003C, "USB Device with VID= 0x4D8 and PID= 0x1003C is not found"},
  };
  // Cut to 16 bits, 0x104D8 would become 0x04D8 and 0x1003C would become 0x003C, and both would
  // wrongly match the boards listed above. The message has to show the full value.
  for (const auto& c : refused) {
    EXPECT_FALSE(Link().Open(c.vid, c.pid, nullptr));
    EXPECT_FALSE(Link().IsOpen());
    ASSERT_FALSE(m_messages.Texts().empty());
    EXPECT_EQ(m_messages.Texts().back(), c.message);
  }
}

TEST_F(HidLinkWinTest, WithoutHidDllNothingIsCalledAndTheBoardIsNotFound) {
  CWinHidApi missing;  // hid.dll not loaded: every entry null
  // The one entry kept is the counting one, so an enumeration attempted without hid.dll would show
  // in nCalls.
  missing.GetClassDevs = FakeGetClassDevs;
  SetWinHidApi(&missing);
  AddDevice(0x04D8, 0x003C, L"board");
  EXPECT_FALSE(Link().Open(0x4D8, 0x3C, nullptr));
  EXPECT_EQ(m_system.nCalls, 0);
  EXPECT_TRUE(EnumerateHidDevices("", "").empty());
  EXPECT_EQ(m_messages.Texts().back(), "USB Device with VID= 0x4D8 and PID= 0x3C is not found");
}

TEST_F(HidLinkWinTest, FramesTravelIn65ByteReportsBothWays) {
  CFakeDevice* board = AddDevice(0x04D8, 0x003C, L"board");
  ASSERT_TRUE(Link().Open(0x4D8, 0x3C, nullptr));
  std::vector<uint8_t> frame(65);
  // The bytes run from 1 to 65, so no data byte can be mistaken for the zero report ID.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);
  // A report carries 64 data bytes after its ID, so 65 bytes take two reports: 64 in the first,
  // then 1 byte and 63 of 0xFF filling. Both fit the pipe's 4096-byte buffer, so the test can
  // write first and read afterwards on one thread.
  EXPECT_NE(Link().Write(frame.data(), 65), 0);
  const std::vector<uint8_t> first = TakeReport(board);
  const std::vector<uint8_t> second = TakeReport(board);
  ASSERT_EQ(first.size(), 65u);
  ASSERT_EQ(second.size(), 65u);
  EXPECT_EQ(first[0], 0);  // report ID
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 1, first.end()),
            std::vector<uint8_t>(frame.begin(), frame.begin() + 64));
  EXPECT_EQ(second[0], 0);
  EXPECT_EQ(second[1], 65);
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 2, second.end()), std::vector<uint8_t>(63, 0xFF));
  EXPECT_EQ(Link().Write(frame.data(), 0), 0);  // nothing to send: no report

  std::vector<uint8_t> report(65, 0xAB);
  report[0] = 0;
  report[1] = 0x01;
  SendReport(board, report);
  uint8_t buffer[245] = {};
  // The report ID is dropped: 65 bytes arrive, 64 are returned, and buffer[0] is report[1].
  ASSERT_EQ(Link().Read(buffer, 245), 64);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(buffer[63], 0xAB);
}

TEST_F(HidLinkWinTest, ShortReportGivesItsBytesAndATimedOutReadLosesNothing) {
  CFakeDevice* board = AddDevice(0x04D8, 0x003C, L"board");
  ASSERT_TRUE(Link().Open(0x4D8, 0x3C, nullptr));
  uint8_t buffer[245] = {};
  // Nothing comes: the read is cancelled after its wait and the cancel is
  // waited for; the report sent afterwards goes to the next read whole.
  EXPECT_EQ(Link().Read(buffer, 245), 0);
  // Four bytes with the ID, so the next read returns three; the count follows the report's real
  // length, not the full 64.
  SendReport(board, {0x00, 0x01, 0x02, 0x03});
  EXPECT_EQ(Link().Read(buffer, 245), 3);
  EXPECT_EQ(buffer[2], 0x03);
}

TEST_F(HidLinkWinTest, RemovalIsPostedOnceForTheOpenDeviceAndTheLinkThenMovesNothing) {
  CFakeDevice* board = AddDevice(0x04D8, 0x003C, L"board");
  ASSERT_TRUE(Link().Open(0x4D8, 0x3C, &m_target));
  // A message-only window is found only when HWND_MESSAGE is given as the parent.
  const HWND watch = FindWindowExW(HWND_MESSAGE, nullptr, L"LoaderDeviceWatch", nullptr);
  ASSERT_NE(watch, nullptr);

  // The system's notices, as WM_DEVICECHANGE brings them: another device
  // first, then this one in other letter case, twice.
  auto notice = [watch](const std::wstring& path) {
    // The structure already has room for one character of the name, which serves the terminator;
    // only the path's own characters are added.
    std::vector<uint8_t> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * 2);
    auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    broadcast->dbcc_size = static_cast<DWORD>(storage.size());
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::copy(path.c_str(), path.c_str() + path.size() + 1, broadcast->dbcc_name);
    // SendMessageW returns after the window procedure has handled the notice, so the storage
    // outlives its use and the notices are handled in order.
    SendMessageW(watch, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(broadcast));
  };
  notice(L"\\\\?\\hid#vid_1234&pid_5678#0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  std::wstring upper = board->strPath;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  // The device vanishes before its notice is sent: it can no longer be found, and the broken pipe
  // makes later transfers fail.
  board->bPresent = false;
  DisconnectNamedPipe(board->hServer);
  notice(upper);
  notice(upper);

  CNotification removed;
  ASSERT_TRUE(m_target.Wait(&removed, 2000));
  EXPECT_EQ(removed.nMessage, WM_DEVICE_REMOVED);
  // The notification carries the path as the link knows it, not the upper-case spelling of the
  // notice.
  EXPECT_EQ(removed.strDevicePath, Utf8FromWide(board->strPath));
  EXPECT_TRUE(Link().MatchesDevicePath(Utf8FromWide(upper).c_str()));
  // Neither the other device's notice nor the repeated one left a second notification.
  EXPECT_EQ(m_target.Pending(), 0u);

  // Gone: reads and writes fail, each read within its read time.
  uint8_t buffer[245];
  const auto start = Clock::now();
  EXPECT_EQ(Link().Read(buffer, 245), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const uint8_t frame[] = {0x01, 0x02};
  EXPECT_EQ(Link().Write(frame, 2), 0);

  // Closing after a removal must work like any other close, and transfers on the closed link
  // return 0.
  Link().Close();
  EXPECT_FALSE(Link().IsOpen());
  EXPECT_EQ(Link().Read(buffer, 245), 0);
  EXPECT_EQ(Link().Write(frame, 2), 0);
  // The path stays known after Close, for a notice that comes late.
  EXPECT_TRUE(Link().MatchesDevicePath(Utf8FromWide(board->strPath).c_str()));
}
}  // namespace
