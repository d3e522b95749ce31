#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "protocol/loader_engine.h"

/// Writes every frame the engine sends and receives as one line, e.g.
///   0.012345 > program  send 1/3  312 bytes  01 03 10 ...
///   0.012901 < program  reply 0.56 ms after send 1  01 03 ...
/// (seconds since the trace began, the direction, the command, the send
/// count or the received frame's fate, the time between the request's latest
/// send and the reply, the bytes in hex: a sent frame as on the wire, a
/// received one as its body). Called on the worker thread; one line is
/// written at a time.
class CFrameTrace : public CTraceSink {
 public:
  /// Writes to `stream`, which stays the caller's.
  explicit CFrameTrace(std::FILE* stream);
  /// Opens `path` for writing; Ok() tells whether it could.
  explicit CFrameTrace(const std::string& path);
  /// Appends to `path` (which several writers share), each line beginning
  /// with `linePrefix` ("[2] ").
  CFrameTrace(const std::string& path, const std::string& linePrefix);
  ~CFrameTrace() override;
  CFrameTrace(const CFrameTrace&) = delete;
  CFrameTrace& operator=(const CFrameTrace&) = delete;

  bool Ok() const { return m_pStream != nullptr; }
  void OnFrame(const CTraceFrame& frame) override;

 private:
  using Clock = std::chrono::steady_clock;
  std::FILE* m_pStream = nullptr;
  bool m_bOwned = false;
  std::string m_strPrefix;
  std::mutex m_mutex;
  Clock::time_point m_start = Clock::now();
  Clock::time_point m_lastSend{};
  uint16_t m_nLastSend = 0;
  bool m_bSent = false;
};

/// The command a code stands for: "version", "erase", "program", "verify",
/// "run-app", or "code 7".
std::string CommandName(uint8_t code);
