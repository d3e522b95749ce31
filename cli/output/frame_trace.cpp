/*
 * Turns traced protocol frames into text lines and writes them to a stream. OnFrame builds one
 * line from a timestamp, the direction, the command name and the bytes in hex, then writes it in a
 * single call. A sent frame also records its time and send number, which later received frames use
 * to show their delay. With a null stream OnFrame does nothing, and the destructor closes only a
 * stream opened here from a path.
 */
#include "cli/output/frame_trace.h"

#include <cerrno>

#include "platform/file_path.h"

std::string CommandName(uint8_t code) {
  switch (code) {
    case CMD_VERSION:
      return "version";
    case CMD_ERASE:
      return "erase";
    case CMD_PROGRAM:
      return "program";
    case CMD_VERIFY:
      return "verify";
    case CMD_RUN_APP:
      return "run-app";
    default:
      return "code " + std::to_string(code);
  }
}

CFrameTrace::CFrameTrace(std::FILE* stream) : m_pStream(stream) {}

CFrameTrace::CFrameTrace(const std::string& path) : m_pStream(OpenFileUtf8(path, "w")), m_bOwned(true) {}

CFrameTrace::CFrameTrace(const std::string& path, const std::string& linePrefix)
    : m_pStream(OpenFileUtf8(path, "a")), m_bOwned(true), m_strPrefix(linePrefix) {}

CFrameTrace::~CFrameTrace() {
  if (m_bOwned && m_pStream != nullptr) std::fclose(m_pStream);
}

void CFrameTrace::OnFrame(const CTraceFrame& frame) {
  if (m_pStream == nullptr) return;
  const Clock::time_point now = Clock::now();
  std::string line;
  line.reserve(64 + 3 * static_cast<size_t>(frame.nLength));
  char head[160];
  const double at = std::chrono::duration<double>(now - m_start).count();
  // The lock guards the latest-send state as well as the write, so a received frame can't pair one
  // send's time with another's number.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (frame.bSent) {
    std::snprintf(head, sizeof head, "%10.6f > %-8s send %u/%u  %u bytes ", at, CommandName(frame.nCommand).c_str(),
                  frame.nSend, frame.nSends, frame.nLength);
    m_lastSend = now;
    m_nLastSend = frame.nSend;
    m_bSent = true;
  } else {
    char after[64] = "";
    if (m_bSent)
      std::snprintf(after, sizeof after, " %.2f ms after send %u",
                    std::chrono::duration<double, std::milli>(now - m_lastSend).count(), m_nLastSend);
    // A fate other than "reply" is shown in brackets, so "x" prints as "ignored (x)".
    const std::string fate =
        std::string(frame.szFate) == "reply" ? "reply" : "ignored (" + std::string(frame.szFate) + ")";
    std::snprintf(head, sizeof head, "%10.6f < %-8s %s%s  %u bytes ", at, CommandName(frame.nCommand).c_str(),
                  fate.c_str(), after, frame.nLength);
  }
  line = m_strPrefix + head;
  static const char DIGITS[] = "0123456789ABCDEF";
  for (uint16_t i = 0; i < frame.nLength; ++i) {
    line += ' ';
    // High half first: 0x3A gives "3A".
    line += DIGITS[frame.pBytes[i] >> 4];
    line += DIGITS[frame.pBytes[i] & 0x0F];
  }
  line += '\n';
  std::fputs(line.c_str(), m_pStream);
  std::fflush(m_pStream);
}
