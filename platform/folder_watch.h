#pragma once
#include <cstdint>
#include <string>

#include "platform/wake_event.h"

/// Waits for something to change in one folder: an entry created, removed or
/// renamed, or its attributes changed (a device node that appears, then gets
/// its owner and mode from udev). Linux: inotify. Windows: device nodes live
/// in no folder there, so Watch fails and Wait only waits out its time (the
/// caller then simply tries again).
class CFolderWatch {
 public:
  CFolderWatch();
  ~CFolderWatch();
  CFolderWatch(const CFolderWatch&) = delete;
  CFolderWatch& operator=(const CFolderWatch&) = delete;

  /// Watches `folder` instead of the folder watched before. False when it
  /// cannot be watched (then Wait waits out its time).
  bool Watch(const std::string& folder);
  /// The folder watched, empty when none.
  const std::string& Folder() const { return m_strFolder; }
  /// Waits until something changed in the folder since the last Wait,
  /// `timeoutMs` passed, or Wake was called (also just before). True when
  /// something changed.
  bool Wait(uint32_t timeoutMs);
  /// Ends a Wait at once; any thread.
  void Wake() { m_wake.Signal(); }

 private:
  CWakeEvent m_wake;
  std::string m_strFolder;
  int m_nFd = -1;     ///< the inotify descriptor (Linux)
  int m_nWatch = -1;  ///< its watch of m_strFolder
};
