#pragma once
#include <atomic>
#include <cstdint>

/// The OS object a link waits on beside its device, opaque to everything
/// but the links: a descriptor that polls readable on Linux, a manual-reset
/// event HANDLE on Windows.
using WakeHandle = intptr_t;
/// No wake object: waits simply run their full time.
constexpr WakeHandle NO_WAKE_HANDLE = -1;

/// Lets one thread cut another thread's bounded link wait short. Its handle
/// turns signalled on Signal and stays so until the waiting thread calls
/// Clear; link reads wait on it beside their device.
class CWakeEvent {
 public:
  CWakeEvent();
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;

  /// The handle to wait on; NO_WAKE_HANDLE when none could be made.
  WakeHandle Handle() const { return m_hWake; }
  /// Wakes the waiter; any thread.
  void Signal();
  /// Called by the waiting thread before it waits again.
  void Clear();

 private:
  WakeHandle m_hWake = NO_WAKE_HANDLE;
  std::atomic<bool> m_bSignalled{false};
};
