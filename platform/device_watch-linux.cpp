/*
 * Watches a node's folder with inotify on a thread of its own and posts one notification when the
 * node's name is deleted or moved away. Start opens the inotify and wake descriptors before the
 * thread that polls both. Stop writes to the wake descriptor, joins the thread and only then
 * closes them, since Run uses them until it returns. The target is held as a plain pointer, so it
 * must outlive the watch.
 */
#include "platform/device_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/notify.h"

CDeviceWatch::CDeviceWatch() = default;

CDeviceWatch::~CDeviceWatch() { Stop(); }

bool CDeviceWatch::Start(const std::string& nodePath, CNotifyTarget* target) {
  Stop();
  if (target == nullptr) return false;
  // "/dev/hidraw3" splits into "/dev" and "hidraw3"; a path without a slash is looked for in the
  // current folder.
  const size_t slash = nodePath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : nodePath.substr(0, slash);
  const std::string name = slash == std::string::npos ? nodePath : nodePath.substr(slash + 1);
  m_nInotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_nInotifyFd < 0) return false;
  // The folder, not the node: a node that is removed takes its own watch with
  // it, and a symlinked node would be followed to its target.
  if (inotify_add_watch(m_nInotifyFd, folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
    close(m_nInotifyFd);
    m_nInotifyFd = -1;
    return false;
  }
  m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_nWakeFd < 0) {
    close(m_nInotifyFd);
    m_nInotifyFd = -1;
    return false;
  }
  m_thread = std::thread(&CDeviceWatch::Run, this, nodePath, name, target);
  return true;
}

void CDeviceWatch::Stop() {
  // Still joinable after Run has returned by itself, so the join is needed then too.
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(m_nWakeFd, &one, sizeof one);
    (void)ignored;
    m_thread.join();
  }
  if (m_nInotifyFd >= 0) close(m_nInotifyFd);
  if (m_nWakeFd >= 0) close(m_nWakeFd);
  m_nInotifyFd = m_nWakeFd = -1;
}

void CDeviceWatch::Run(std::string nodePath, std::string nodeName, CNotifyTarget* target) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{m_nInotifyFd, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the events, so a stop wins over a removal that is waiting at the same time.
    if (fds[1].revents != 0) return;
    const ssize_t n = read(m_nInotifyFd, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->len > 0 && nodeName == event->name) {
        CNotification removed;
        removed.nMessage = WM_DEVICE_REMOVED;
        removed.strDevicePath = nodePath;
        target->Post(std::move(removed));
        return;  // the node is gone: nothing more to watch
      }
      // Records vary in length: len counts the name with its null padding, so the next header
      // starts right after it.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}
