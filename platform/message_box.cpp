#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_handlerMutex;
std::function<void(const CMessageBoxRequest&)> g_messageBoxHandler;
}  // namespace

void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  std::function<void(const CMessageBoxRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    handler = g_messageBoxHandler;
  }
  if (handler) {
    handler(CMessageBoxRequest{text, caption, icon});
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void SetMessageBoxHandler(std::function<void(const CMessageBoxRequest&)> handler) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_messageBoxHandler = std::move(handler);
}
