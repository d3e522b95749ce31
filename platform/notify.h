#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/wait_queue.h"

/// Message numbers of the notifications the engine and the links post. The
/// base is the desktop's first private window message (WM_USER, a macro of
/// <windows.h>, hence a name of its own here).
constexpr uint32_t NOTIFY_MESSAGE_BASE = 0x0400;
constexpr uint32_t WM_LOADER_RESPONSE = NOTIFY_MESSAGE_BASE + 1;  ///< a reply completed a request
constexpr uint32_t WM_LOADER_TIMEOUT = NOTIFY_MESSAGE_BASE + 2;   ///< a request used up its sends
constexpr uint32_t WM_DEVICE_REMOVED = NOTIFY_MESSAGE_BASE + 3;   ///< the watched device node went away

/// Bytes of a reply's payload copied into a notification. The dialog reads two.
constexpr size_t NOTIFY_PAYLOAD_SIZE = 16;

/// One posted notification. It owns copies of everything it carries, so the
/// receiver may read it at any later time, whatever the poster does meanwhile.
struct CNotification {
  uint32_t nMessage = 0;
  uint32_t wParam = 0;                                 ///< command code for the two loader notifications
  std::array<uint8_t, NOTIFY_PAYLOAD_SIZE> payload{};  ///< reply bytes after the code byte
  uint16_t nPayloadLength = 0;                         ///< how many of `payload` came from the reply
  std::string strDevicePath;                           ///< the removed node, for WM_DEVICE_REMOVED
};

/// Receiver of posted notifications (stands in for a window handle). Post is
/// called from any thread, returns at once and never calls back into the poster.
class CNotifyTarget {
 public:
  virtual ~CNotifyTarget() = default;
  virtual void Post(CNotification notification) = 0;
};

/// A thread-safe FIFO of notifications, for front ends without an event loop
/// and for tests.
class CQueueNotifyTarget : public CNotifyTarget {
 public:
  void Post(CNotification notification) override { m_queue.Post(std::move(notification)); }
  /// Waits up to `timeoutMs` for the next notification; false on timeout.
  bool Wait(CNotification* out, uint32_t timeoutMs) { return m_queue.Wait(out, timeoutMs); }
  /// Number of notifications waiting.
  size_t Pending() { return m_queue.Pending(); }

 private:
  CWaitQueue<CNotification> m_queue;
};
