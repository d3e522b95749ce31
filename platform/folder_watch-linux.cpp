#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace {
/// What makes a device node usable: it appears (created, or moved into
/// place), or udev changes its owner, group or mode (IN_ATTRIB) after the
/// kernel made it root-only. A removal matters to a watch of a parent folder.
constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

CFolderWatch::CFolderWatch() : m_nFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

CFolderWatch::~CFolderWatch() {
  if (m_nFd >= 0) close(m_nFd);
}

bool CFolderWatch::Watch(const std::string& folder) {
  if (m_nFd < 0) return false;
  if (m_nWatch >= 0) inotify_rm_watch(m_nFd, m_nWatch);
  m_nWatch = inotify_add_watch(m_nFd, folder.c_str(), WATCHED_EVENTS | IN_ONLYDIR);
  m_strFolder = m_nWatch >= 0 ? folder : std::string();
  return m_nWatch >= 0;
}

bool CFolderWatch::Wait(uint32_t timeoutMs) {
  // Cleared after it woke the wait, never before: a Wake that comes just
  // before Wait ends it at once.
  pollfd fds[2] = {{m_nWatch >= 0 ? m_nFd : -1, POLLIN, 0}, {static_cast<int>(m_wake.Handle()), POLLIN, 0}};
  int ready = 0;
  do {
    ready = poll(fds, 2, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if ((fds[1].revents & POLLIN) != 0) m_wake.Clear();
  if (ready <= 0 || (fds[0].revents & POLLIN) == 0) return false;
  // Every event counts the same: the caller looks again at what it waits for.
  alignas(inotify_event) char events[4096];
  while (read(m_nFd, events, sizeof events) > 0) {
  }
  return true;
}
