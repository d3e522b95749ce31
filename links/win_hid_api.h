#pragma once
// The few SetupAPI and hid.dll calls of the Windows HID link, as a table of
// functions: the system's, or a test's stand-in (Wine has no HID devices).
#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>

struct CWinHidApi {
  /// False when hid.dll could not be loaded: the Hid* entries are then null
  /// and must not be called.
  bool bHidLoaded = false;
  void(__stdcall* GetHidGuid)(GUID* guid) = nullptr;
  BOOLEAN(__stdcall* GetAttributes)(HANDLE device, HIDD_ATTRIBUTES* attributes) = nullptr;
  BOOLEAN(__stdcall* GetProductString)(HANDLE device, void* buffer, ULONG bufferBytes) = nullptr;
  /// May be null (then no device has a serial number).
  BOOLEAN(__stdcall* GetSerialNumberString)(HANDLE device, void* buffer, ULONG bufferBytes) = nullptr;
  HDEVINFO(WINAPI* GetClassDevs)(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) = nullptr;
  BOOL(WINAPI* EnumDeviceInterfaces)
  (HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data) = nullptr;
  BOOL(WINAPI* GetDeviceInterfaceDetail)
  (HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailBytes,
   PDWORD requiredBytes, PSP_DEVINFO_DATA device) = nullptr;
  BOOL(WINAPI* DestroyDeviceInfoList)(HDEVINFO set) = nullptr;
  HANDLE(WINAPI* CreateFile)
  (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
   HANDLE templateFile) = nullptr;
};

/// The table in use: the one installed by SetWinHidApi, else the system's
/// (hid.dll is loaded on first use and kept for the process).
const CWinHidApi& WinHidApi();

/// Installs `api` in place of the system's (tests); nullptr restores the
/// system's. The table must outlive its use.
void SetWinHidApi(const CWinHidApi* api);
