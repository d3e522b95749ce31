#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

class CNotifyTarget;

/// Watches one device node and posts WM_DEVICE_REMOVED, carrying the node's
/// path, to a target when the node disappears from its folder. Stands in for
/// the desktop's device-change notifications of the USB link.
class CDeviceWatch {
 public:
  CDeviceWatch();
  ~CDeviceWatch();
  CDeviceWatch(const CDeviceWatch&) = delete;
  CDeviceWatch& operator=(const CDeviceWatch&) = delete;

  /// Starts watching `nodePath` (e.g. "/dev/hidraw3"); a running watch is
  /// stopped first. False when the watch could not be set up (nothing posts
  /// then). A null target watches nothing.
  bool Start(const std::string& nodePath, CNotifyTarget* target);
  /// Stops the watch; returns after the watching thread has ended.
  void Stop();
  bool IsWatching() const { return m_thread.joinable(); }

 private:
  void Run(std::string nodePath, std::string nodeName, CNotifyTarget* target);

  int m_nInotifyFd = -1;
  int m_nWakeFd = -1;
  std::thread m_thread;
};
