#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/file_path.h"

namespace {
/// What a writer, a rename over the file or its removal raise on its name.
/// IN_ATTRIB counts too: a `touch` asks for another run.
constexpr uint32_t WATCHED_EVENTS =
    IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
/// The folder itself going away: nothing more will come; say so as a change,
/// and the caller finds the file missing.
constexpr uint32_t FOLDER_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
}  // namespace

struct CFileWatch::CState {
  int inotifyFd = -1;
  int wakeFd = -1;
  std::string name;
};

CFileWatch::CFileWatch() : m_pState(std::make_unique<CState>()) {}

CFileWatch::~CFileWatch() {
  if (m_pState->inotifyFd >= 0) close(m_pState->inotifyFd);
  if (m_pState->wakeFd >= 0) close(m_pState->wakeFd);
}

bool CFileWatch::Start(const std::string& path, std::string* error) {
  const std::filesystem::path file = PathFromUtf8(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  m_pState->name = file.filename().string();
  m_pState->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  m_pState->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_pState->inotifyFd < 0 || m_pState->wakeFd < 0) {
    *error = std::string("cannot watch files: ") + std::strerror(errno);
    return false;
  }
  if (inotify_add_watch(m_pState->inotifyFd, folder.c_str(), WATCHED_EVENTS | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    *error = "cannot watch " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool CFileWatch::WaitForChange(uint32_t timeoutMs) {
  if (m_pState->inotifyFd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{m_pState->inotifyFd, POLLIN, 0}, {m_pState->wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      const ssize_t ignored = read(m_pState->wakeFd, &count, sizeof count);
      (void)ignored;
      return false;
    }
    if (TakeEvents()) return true;
    // Only other files of the folder changed: wait on for the rest of the time.
  }
}

bool CFileWatch::TakeEvents() {
  // Events carry a name of up to NAME_MAX bytes; read them all.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
  bool changed = false;
  for (;;) {
    const ssize_t n = read(m_pState->inotifyFd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (FOLDER_GONE | IN_Q_OVERFLOW)) != 0) changed = true;
      if (event->len > 0 && (event->mask & WATCHED_EVENTS) != 0 && m_pState->name == event->name) changed = true;
    }
  }
  return changed;
}

void CFileWatch::Wake() {
  if (m_pState->wakeFd < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(m_pState->wakeFd, &one, sizeof one);
  (void)ignored;
}
