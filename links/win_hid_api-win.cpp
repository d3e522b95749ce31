#include "links/win_hid_api.h"

#include <atomic>

namespace {
std::atomic<const CWinHidApi*> g_pInstalledApi{nullptr};

/// The system's table. hid.dll is loaded by name at run time, as the HID
/// class library always has been; SetupAPI is linked.
CWinHidApi LoadSystemApi() {
  CWinHidApi api;
  api.GetClassDevs = SetupDiGetClassDevsW;
  api.EnumDeviceInterfaces = SetupDiEnumDeviceInterfaces;
  api.GetDeviceInterfaceDetail = SetupDiGetDeviceInterfaceDetailW;
  api.DestroyDeviceInfoList = SetupDiDestroyDeviceInfoList;
  api.CreateFile = CreateFileW;
  // From the system folder only: never a hid.dll beside the program or in
  // the current folder.
  const HMODULE hid = LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (hid == nullptr) return api;
  api.GetHidGuid =
      reinterpret_cast<decltype(api.GetHidGuid)>(reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetHidGuid")));
  api.GetAttributes =
      reinterpret_cast<decltype(api.GetAttributes)>(reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetAttributes")));
  api.GetProductString = reinterpret_cast<decltype(api.GetProductString)>(
      reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetProductString")));
  api.GetSerialNumberString = reinterpret_cast<decltype(api.GetSerialNumberString)>(
      reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetSerialNumberString")));
  api.bHidLoaded = api.GetHidGuid != nullptr && api.GetAttributes != nullptr && api.GetProductString != nullptr;
  return api;
}
}  // namespace

const CWinHidApi& WinHidApi() {
  if (const CWinHidApi* installed = g_pInstalledApi.load(std::memory_order_acquire)) return *installed;
  static const CWinHidApi system = LoadSystemApi();
  return system;
}

void SetWinHidApi(const CWinHidApi* api) { g_pInstalledApi.store(api, std::memory_order_release); }
