/*
 * Passes notifications between threads in posting order, with one mutex guarding the queue.
 */
#include "platform/notify.h"

#include <chrono>

void CQueueNotifyTarget::Post(CNotification notification) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(notification));
  }
  m_cv.notify_one();
}

bool CQueueNotifyTarget::Wait(CNotification* out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate absorbs spurious wakeups and returns at once for an item already queued; a
  // timeout leaves *out untouched.
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_queue.empty(); })) return false;
  *out = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

size_t CQueueNotifyTarget::Pending() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}
