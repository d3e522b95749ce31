#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CWakeEvent::CWakeEvent() : m_nFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeEvent::~CWakeEvent() {
  if (m_nFd >= 0) close(m_nFd);
}

void CWakeEvent::Signal() {
  if (m_nFd < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(m_nFd, &one, sizeof one);
  (void)ignored;
  // The flag is raised after the write, so that a Clear that sees it always
  // finds something to read; a write without the flag yet only makes one
  // wait return early, and the next Clear empties it.
  m_bSignalled.store(true, std::memory_order_release);
}

void CWakeEvent::Clear() {
  if (m_nFd < 0 || !m_bSignalled.exchange(false, std::memory_order_acq_rel)) return;
  uint64_t count = 0;
  const ssize_t ignored = read(m_nFd, &count, sizeof count);
  (void)ignored;
}
