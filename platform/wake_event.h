#pragma once
#include <atomic>

/// Lets one thread cut another thread's bounded link wait short. Its
/// descriptor turns readable on Signal and stays so until the waiting thread
/// calls Clear; link reads poll it beside their device.
class CWakeEvent {
 public:
  CWakeEvent();
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;

  /// The descriptor to poll for reading; -1 when none could be made (waits
  /// then simply run their full time).
  int Fd() const { return m_nFd; }
  /// Wakes the waiter; any thread.
  void Signal();
  /// Called by the waiting thread before it waits again.
  void Clear();

 private:
  int m_nFd = -1;
  std::atomic<bool> m_bSignalled{false};
};
