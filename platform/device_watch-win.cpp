#include "platform/device_watch.h"

#include <windows.h>
#include <dbt.h>

#include <cwctype>

#include "platform/notify.h"
#include "platform/win32.h"

namespace {
constexpr const wchar_t* WATCH_WINDOW_CLASS = L"LoaderDeviceWatch";
/// Longest wait for the watching thread to make its window.
constexpr DWORD WINDOW_START_WAIT_MS = 5000;

/// What the window procedure needs, kept in the window's user data.
struct CWatchState {
  std::wstring strPath;  ///< the watched interface path
  std::string strNodePath;
  CNotifyTarget* pTarget;
  bool bPosted = false;
};

bool SamePath(const wchar_t* a, const std::wstring& b) {
  size_t i = 0;
  for (; a[i] != L'\0' && i < b.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return a[i] == L'\0' && i == b.size();
}

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<CWatchState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_DEVICECHANGE && state != nullptr && wParam == DBT_DEVICEREMOVECOMPLETE && lParam != 0) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
      if (!state->bPosted && SamePath(device->dbcc_name, state->strPath)) {
        state->bPosted = true;  // the device is gone: once is enough
        CNotification removed;
        removed.nMessage = WM_DEVICE_REMOVED;
        removed.strDevicePath = state->strNodePath;
        state->pTarget->Post(std::move(removed));
      }
    }
    return TRUE;
  }
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWatchClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WatchWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = WATCH_WINDOW_CLASS;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}
}  // namespace

CDeviceWatch::CDeviceWatch() = default;

CDeviceWatch::~CDeviceWatch() { Stop(); }

bool CDeviceWatch::Start(const std::string& nodePath, CNotifyTarget* target) {
  Stop();
  if (target == nullptr || !RegisterWatchClass()) return false;
  m_hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hReady == nullptr) return false;
  m_thread = std::thread(&CDeviceWatch::Run, this, nodePath, target);
  WaitForSingleObject(m_hReady, WINDOW_START_WAIT_MS);
  if (m_hWindow.load() == nullptr) {
    Stop();
    return false;
  }
  return true;
}

void CDeviceWatch::Stop() {
  if (m_thread.joinable()) {
    // The window may still be on its way: Start waited for it, and a window
    // that never came ends its thread by itself.
    if (void* window = m_hWindow.load()) PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
    m_thread.join();
  }
  m_hWindow.store(nullptr);
  if (m_hReady != nullptr) CloseHandle(m_hReady);
  m_hReady = nullptr;
}

void CDeviceWatch::Run(std::string nodePath, CNotifyTarget* target) {
  CWatchState state{WideFromUtf8(nodePath), nodePath, target};
  // A message-only window: never shown, only here for its messages.
  const HWND window = CreateWindowExW(0, WATCH_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    SetEvent(m_hReady);
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  // Every device-interface class: the path tells this device from the rest.
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  const HDEVNOTIFY notify =
      RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  m_hWindow.store(window);
  SetEvent(m_hReady);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  if (notify != nullptr) UnregisterDeviceNotification(notify);
  // WM_DESTROY has run: the state is no longer reached.
}
