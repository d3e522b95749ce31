#pragma once
// Records the message boxes that the links and the engine show through the
// platform layer, in place of showing them.
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.h"

/// Every message box shown while it lives, in order. A link's worker may
/// show one while the test reads: Texts() takes the lock; read m_messages
/// itself only once the worker has stopped.
class CMessageRecorder {
 public:
  CMessageRecorder() {
    SetMessageBoxHandler([this](const CMessageBoxRequest& r) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(r);
    });
  }
  ~CMessageRecorder() { SetMessageBoxHandler({}); }
  CMessageRecorder(const CMessageRecorder&) = delete;
  CMessageRecorder& operator=(const CMessageRecorder&) = delete;

  /// The texts shown, in order.
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& m : m_messages) texts.push_back(m.strText);
    return texts;
  }
  std::vector<CMessageBoxRequest> m_messages;

 private:
  mutable std::mutex m_mutex;
};
