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
/// How often a folder that went away is looked for again.
constexpr int64_t FOLDER_RETRY_MS = 200;
}  // namespace

struct CFileWatch::CState {
  int inotifyFd = -1;
  int wakeFd = -1;
  std::filesystem::path folder;
  std::string name;
  int folderWd = -1;  ///< -1 while the folder is gone
  /// A symbolic link's target, watched through its own folder; the file's
  /// own name there otherwise.
  std::filesystem::path target;
  int targetWd = -1;

  int Watch(const std::filesystem::path& where) const {
    return inotify_add_watch(inotifyFd, where.c_str(), WATCHED_EVENTS | IN_DELETE_SELF | IN_MOVE_SELF);
  }
  /// Follows the file's link to wherever it now leads.
  void FollowTarget() {
    std::error_code ignored;
    const std::filesystem::path file = folder / name;
    std::filesystem::path now;
    if (std::filesystem::is_symlink(file, ignored)) now = std::filesystem::weakly_canonical(file, ignored);
    if (now == target && (now.empty() || targetWd >= 0)) return;
    if (targetWd >= 0 && targetWd != folderWd) inotify_rm_watch(inotifyFd, targetWd);
    target = now;
    targetWd = target.empty() ? -1 : Watch(target.parent_path());
  }
  bool IsFile(const inotify_event& event) const {
    if (event.len == 0) return false;
    if (event.wd == folderWd && name == event.name) return true;
    return event.wd == targetWd && !target.empty() && target.filename() == event.name;
  }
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
  m_pState->folder = folder;
  m_pState->name = file.filename().string();
  m_pState->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  m_pState->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_pState->inotifyFd < 0 || m_pState->wakeFd < 0) {
    *error = std::string("cannot watch files: ") + std::strerror(errno);
    return false;
  }
  m_pState->folderWd = m_pState->Watch(folder);
  if (m_pState->folderWd < 0) {
    *error = "cannot watch " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  m_pState->FollowTarget();
  return true;
}

bool CFileWatch::WaitForChange(uint32_t timeoutMs) {
  if (m_pState->inotifyFd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A folder that went away (removed and made again by a clean build) is
    // watched again once it is back: a change, since the file may be there.
    if (m_pState->folderWd < 0) {
      m_pState->folderWd = m_pState->Watch(m_pState->folder);
      if (m_pState->folderWd >= 0) {
        m_pState->FollowTarget();
        return true;
      }
    }
    if (!m_pState->target.empty() && m_pState->targetWd < 0) m_pState->FollowTarget();
    int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const bool looking = m_pState->folderWd < 0 || (!m_pState->target.empty() && m_pState->targetWd < 0);
    if (looking) left = std::min(left, FOLDER_RETRY_MS);
    pollfd fds[2] = {{m_pState->inotifyFd, POLLIN, 0}, {m_pState->wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (looking && std::chrono::steady_clock::now() < deadline) continue;
      return false;
    }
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
      if ((event->mask & IN_IGNORED) != 0) {
        // The watch is gone with its folder.
        if (event->wd == m_pState->folderWd) m_pState->folderWd = -1;
        if (event->wd == m_pState->targetWd) m_pState->targetWd = -1;
      }
      if ((event->mask & WATCHED_EVENTS) != 0 && m_pState->IsFile(*event)) changed = true;
    }
  }
  // The link may lead elsewhere now.
  if (changed) m_pState->FollowTarget();
  return changed;
}

void CFileWatch::Wake() {
  if (m_pState->wakeFd < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(m_pState->wakeFd, &one, sizeof one);
  (void)ignored;
}
