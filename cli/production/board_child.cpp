/*
 * Starts a child program and turns its two output streams into queued events, with a thread for
 * each stream. PostLines cuts the bytes into lines, and the output thread reports the child's end
 * once both streams are drained. The queue is held by reference, so it must outlive the child
 * object.
 */
#include "cli/production/board_child.h"

#include <chrono>

namespace {
/// A line longer than this is cut: a child gone wrong must not fill memory.
constexpr size_t MAX_LINE_BYTES = 1024 * 1024;
constexpr size_t READ_CHUNK = 4096;
}  // namespace

CBoardChild::~CBoardChild() {
  m_process.Kill();
  // The output thread is joined first because it joins the error thread itself; joining that one
  // here at the same time would be a race.
  if (m_outputThread.joinable()) m_outputThread.join();
  if (m_errorThread.joinable()) m_errorThread.join();
}

template <class Read>
void CBoardChild::PostLines(CParentEvent::Kind kind, Read read) {
  std::string pending;
  char buffer[READ_CHUNK];
  const auto post = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    CParentEvent event;
    event.kind = kind;
    event.nChild = m_nId;
    event.strText = std::move(line);
    m_queue.Post(std::move(event));
  };
  for (size_t n; (n = read(buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, n);
    size_t begin = 0;
    for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1)
      post(pending.substr(begin, end - begin));
    // What follows the last newline waits for the next read, so a line split between two chunks is
    // posted whole.
    pending.erase(0, begin);
    if (pending.size() > MAX_LINE_BYTES) {
      post(pending.substr(0, MAX_LINE_BYTES));
      pending.clear();
    }
  }
  if (!pending.empty()) post(pending);
}

bool CBoardChild::Start(const std::vector<std::string>& argv, std::string* error) {
  if (!m_process.Start(argv, error)) return false;
  // This member must be assigned before the output thread starts, since that thread joins it.
  m_errorThread = std::thread([this] {
    PostLines(CParentEvent::Kind::ERROR_LINE,
              [this](char* buffer, size_t size) { return m_process.ReadErrors(buffer, size); });
  });
  m_outputThread = std::thread([this] {
    PostLines(CParentEvent::Kind::OUTPUT_LINE,
              [this](char* buffer, size_t size) { return m_process.ReadOutput(buffer, size); });
    // Its end comes after everything it wrote, on both streams.
    m_errorThread.join();
    CParentEvent ended;
    ended.kind = CParentEvent::Kind::CHILD_ENDED;
    ended.nChild = m_nId;
    ended.exit = m_process.Wait();
    m_queue.Post(std::move(ended));
  });
  return true;
}
