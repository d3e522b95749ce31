#include "links/hid_link.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "links/hid_link_common.h"
#include "links/hid_reports.h"
#include "links/win_hid_api.h"
#include "links/win_overlapped.h"
#include "platform/device_watch.h"
#include "platform/win32.h"

namespace {
constexpr uint32_t HID_MAX_ID = 0xFFFF;
constexpr DWORD HID_SEARCH_FLAGS = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
/// Characters of the product string read for `loader list`.
constexpr ULONG HID_PRODUCT_CHARS = 127;  // also the longest serial-number string read

/// Calls `visit` with the path of each present HID interface, in SetupAPI's
/// order, until it returns false.
template <typename Visit>
void ForEachHidInterface(const CWinHidApi& api, Visit visit) {
  if (!api.bHidLoaded) return;
  GUID hidGuid{};
  api.GetHidGuid(&hidGuid);
  const HDEVINFO set = api.GetClassDevs(&hidGuid, nullptr, nullptr, HID_SEARCH_FLAGS);
  if (set == INVALID_HANDLE_VALUE) return;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.EnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) break;  // the list is exhausted
    DWORD required = 0;
    api.GetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    // The record is a fixed head and the path behind it; cbSize is the head's size.
    std::vector<uint8_t> storage(required + sizeof(wchar_t));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!api.GetDeviceInterfaceDetail(set, &data, detail, required, nullptr, nullptr)) continue;
    if (!visit(std::wstring(detail->DevicePath))) break;
  }
  api.DestroyDeviceInfoList(set);
}
}  // namespace

std::vector<CHidDeviceInfo> EnumerateHidDevices(const std::string& /*sysfsRoot*/, const std::string& /*devRoot*/) {
  const CWinHidApi& api = WinHidApi();
  std::vector<CHidDeviceInfo> devices;
  ForEachHidInterface(api, [&](const std::wstring& path) {
    // No access asked: enough to read the attributes, also of a device
    // (a keyboard, a mouse) that the system keeps for itself.
    const HANDLE device =
        api.CreateFile(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return true;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (api.GetAttributes(device, &attributes)) {
      CHidDeviceInfo info;
      info.strNodePath = Utf8FromWide(path);
      info.nVendorId = attributes.VendorID;
      info.nProductId = attributes.ProductID;
      wchar_t product[HID_PRODUCT_CHARS + 1] = {};
      if (api.GetProductString(device, product, sizeof product - sizeof(wchar_t))) info.strName = Utf8FromWide(product);
      // The serial-number string, as on Linux: what --serial-number and the
      // tables of --all and list go by. A device without one says so by failing.
      wchar_t serial[HID_PRODUCT_CHARS + 1] = {};
      if (api.GetSerialNumberString != nullptr &&
          api.GetSerialNumberString(device, serial, sizeof serial - sizeof(wchar_t)))
        info.strSerialNumber = Utf8FromWide(serial);
      devices.push_back(std::move(info));
    }
    CloseHandle(device);
    return true;
  });
  return devices;
}

CHidLink::CHidLink(std::string sysfsRoot, std::string devRoot)
    : m_strSysfsRoot(std::move(sysfsRoot)),
      m_strDevRoot(std::move(devRoot)),
      m_pDeviceWatch(std::make_unique<CDeviceWatch>()) {
  // hid.dll is loaded when the link is made, not in the middle of the
  // first Connect.
  (void)WinHidApi();
}

bool CHidLink::Open(uint32_t vendorId, uint32_t productId, CNotifyTarget* notifyWindow) {
  Close();
  const CWinHidApi& api = WinHidApi();
  if (vendorId <= HID_MAX_ID && productId <= HID_MAX_ID) {
    ForEachHidInterface(api, [&](const std::wstring& path) {
      if (!m_strDeviceFilter.empty() && !SameHidPath(Utf8FromWide(path), m_strDeviceFilter)) return true;
      // One handle, overlapped, for both directions: reads wait with a
      // deadline and a wake-up, writes with a deadline.
      const HANDLE device =
          api.CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (device == INVALID_HANDLE_VALUE) return true;  // as with any device that cannot be opened: the next one
      HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      if (!api.GetAttributes(device, &attributes) || attributes.VendorID != vendorId ||
          attributes.ProductID != productId) {
        CloseHandle(device);
        return true;
      }
      m_hDevice = device;
      g_strConnectedHidPath = Utf8FromWide(path);
      return false;  // the first match wins
    });
  }
  if (m_hDevice == nullptr) {
    ShowHidNotFound(vendorId, productId, m_strDeviceFilter);
    return false;
  }
  m_hReadDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hWriteDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hReadDone == nullptr || m_hWriteDone == nullptr) {
    Close();
    ShowHidNotFound(vendorId, productId, m_strDeviceFilter);
    return false;
  }
  m_bOpen = true;
  if (notifyWindow != nullptr) m_pDeviceWatch->Start(g_strConnectedHidPath, notifyWindow);
  return true;
}

bool CHidLink::IsOpen() const { return m_bOpen; }

void CHidLink::Close() {
  m_pDeviceWatch->Stop();
  if (m_hDevice != nullptr) CloseHandle(m_hDevice);
  if (m_hReadDone != nullptr) CloseHandle(m_hReadDone);
  if (m_hWriteDone != nullptr) CloseHandle(m_hWriteDone);
  m_hDevice = m_hReadDone = m_hWriteDone = nullptr;
  m_bOpen = false;
}

bool CHidLink::WriteReport(const uint8_t* report) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_hWriteDone;
  const BOOL started = WriteFile(m_hDevice, report, HID_REPORT_SIZE, nullptr, &overlapped);
  DWORD written = 0;
  // Not cut short by a wake-up: a report is sent whole or not at all.
  const IoEnd end = FinishTransfer(m_hDevice, &overlapped, started, NO_WAKE_HANDLE, HID_WRITE_WAIT_MS, &written);
  return end == IoEnd::DONE && written == HID_REPORT_SIZE;
}

// Writes happen here, on the worker: there is nobody to send a chained frame.
bool CHidLink::Chain(const uint8_t*, int, const uint8_t*, int) { return false; }

bool CHidLink::TakeChain() { return false; }

void CHidLink::DisarmChain() {}

int CHidLink::Write(const uint8_t* data, int length) {
  if (!m_bOpen || m_hDevice == nullptr || length <= 0) return 0;
  const bool lastWritten = WriteAsReports(data, static_cast<size_t>(length), HID_REPORT_DATA_SIZE,
                                          [this](const uint8_t* report, size_t) { return WriteReport(report); });
  return lastWritten ? 1 : 0;
}

uint16_t CHidLink::Read(uint8_t* buffer, int /*capacity*/) {
  if (!m_bOpen || m_hDevice == nullptr) return 0;
  // The report and its OVERLAPPED live on this stack frame: FinishTransfer
  // returns only when the read is over, cancelled ones included. The HID
  // driver keeps input reports queued, so a cancelled read loses none.
  uint8_t report[HID_REPORT_SIZE] = {};
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_hReadDone;
  const BOOL started = ReadFile(m_hDevice, report, HID_REPORT_SIZE, nullptr, &overlapped);
  DWORD got = 0;
  const DWORD waitMs = static_cast<DWORD>(std::clamp(m_nNextReadWaitMs, 0, HID_READ_WAIT_MS));
  m_nNextReadWaitMs = HID_READ_WAIT_MS;
  const IoEnd end = FinishTransfer(m_hDevice, &overlapped, started, m_hWake, waitMs, &got);
  if (end == IoEnd::FAILED) {
    // The device is gone: every read fails at once. Sitting out the read
    // time keeps the worker from spinning until the removal disconnects it.
    WaitOutReadTime(m_hWake, waitMs);
    return 0;
  }
  if (end != IoEnd::DONE || got <= 1) return 0;
  // Byte 0 is the report ID. A device with shorter input reports than the
  // board's 64 bytes gives what it sent.
  const DWORD data = std::min<DWORD>(got - 1, HID_REPORT_DATA_SIZE);
  std::memcpy(buffer, report + 1, data);
  return static_cast<uint16_t>(data);
}
