/*
 * Hands each message to the installed handler, or prints it to stderr when there is none; a mutex
 * guards the handler across threads.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_handlerMutex;
std::function<void(const CMessageBoxRequest&)> g_messageBoxHandler;
}  // namespace

void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon, const std::string& detail) {
  // Copied under the lock but called outside it, so a handler may show another message or replace
  // itself without deadlock.
  std::function<void(const CMessageBoxRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    handler = g_messageBoxHandler;
  }
  if (handler) {
    handler(CMessageBoxRequest{text, caption, icon, detail});
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
}

void SetMessageBoxHandler(std::function<void(const CMessageBoxRequest&)> handler) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_messageBoxHandler = std::move(handler);
}
