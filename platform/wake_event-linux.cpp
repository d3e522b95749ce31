#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CWakeEvent::CWakeEvent() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_hWake = fd >= 0 ? fd : NO_WAKE_HANDLE;
}

CWakeEvent::~CWakeEvent() {
  if (m_hWake != NO_WAKE_HANDLE) close(static_cast<int>(m_hWake));
}

void CWakeEvent::Signal() {
  if (m_hWake == NO_WAKE_HANDLE) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(static_cast<int>(m_hWake), &one, sizeof one);
  (void)ignored;
  // The flag is raised after the write, so that a Clear that sees it always
  // finds something to read; a write without the flag yet only makes one
  // wait return early, and the next Clear empties it.
  m_bSignalled.store(true, std::memory_order_release);
}

void CWakeEvent::Clear() {
  if (m_hWake == NO_WAKE_HANDLE || !m_bSignalled.exchange(false, std::memory_order_acq_rel)) return;
  uint64_t count = 0;
  const ssize_t ignored = read(static_cast<int>(m_hWake), &count, sizeof count);
  (void)ignored;
}
