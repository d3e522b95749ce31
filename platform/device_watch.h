#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

class CNotifyTarget;

/// Watches one device node and posts WM_DEVICE_REMOVED, carrying the node's
/// path, to a target when the node goes: on Linux when it disappears from its
/// folder, on Windows on the system's notice that the device interface of
/// that path was removed (DBT_DEVICEREMOVECOMPLETE).
class CDeviceWatch {
 public:
  CDeviceWatch();
  ~CDeviceWatch();
  CDeviceWatch(const CDeviceWatch&) = delete;
  CDeviceWatch& operator=(const CDeviceWatch&) = delete;

  /// Starts watching `nodePath` (e.g. "/dev/hidraw3", or a device interface
  /// path on Windows); a running watch is
  /// stopped first. False when the watch could not be set up (nothing posts
  /// then). A null target watches nothing.
  bool Start(const std::string& nodePath, CNotifyTarget* target);
  /// Stops the watch; returns after the watching thread has ended.
  void Stop();

 private:
#ifdef _WIN32
  /// The watching thread: a message-only window registered for device
  /// notifications, whose loop ends when the window is closed.
  void Run(std::string nodePath, CNotifyTarget* target);

  std::atomic<void*> m_hWindow{nullptr};  ///< HWND of the window, while it exists
  void* m_hReady = nullptr;               ///< event: the window exists, or could not be made
#else
  void Run(std::string nodePath, std::string nodeName, CNotifyTarget* target);

  int m_nInotifyFd = -1;
  int m_nWakeFd = -1;
#endif
  std::thread m_thread;
};
