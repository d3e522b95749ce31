#pragma once
// A thread-safe first-in first-out queue that one thread waits on while
// others post to it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

template <class T>
class CWaitQueue {
 public:
  void Post(T item) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_items.push_back(std::move(item));
    }
    m_cv.notify_one();
  }
  /// Waits up to `timeoutMs` for the next item; false on timeout.
  bool Wait(T* out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_items.empty(); })) return false;
    *out = std::move(m_items.front());
    m_items.pop_front();
    return true;
  }
  /// Number of items waiting.
  size_t Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<T> m_items;
};
