/*
 * Converts text between UTF-8 and UTF-16, words system error codes and starts Winsock. The error
 * text passes through the same conversion, so callers handle UTF-8 throughout.
 */
#include "platform/win32.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

std::wstring WideFromUtf8(const std::string& text) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures, the second fills. With the length passed explicitly, no
  // terminator is counted: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::string Utf8FromWide(const wchar_t* text) {
  return text == nullptr ? std::string() : Utf8FromWide(std::wstring(text));
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `buffer`, hence the cast
  // of its address and the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Utf8FromWide(std::wstring(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Line ends must be gone before this test: "Access is denied.\r\n" first loses "\r\n", then the
  // period.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", code);
    text = number;
  }
  return text;
}

bool StartWinsock() {
  // Started once and never cleaned up: sockets may be opened and closed
  // many times over a run, and the process end releases Winsock.
  static std::once_flag once;
  static bool started = false;
  // Concurrent first callers wait here until the start has finished, so each reads the settled
  // result.
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}
