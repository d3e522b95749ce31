#include "platform/wake_event.h"

#include <windows.h>

namespace {
HANDLE AsEvent(WakeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

CWakeEvent::CWakeEvent() {
  // Manual reset: it stays signalled for every wait until the waiter clears it.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hWake = event != nullptr ? reinterpret_cast<WakeHandle>(event) : NO_WAKE_HANDLE;
}

CWakeEvent::~CWakeEvent() {
  if (m_hWake != NO_WAKE_HANDLE) CloseHandle(AsEvent(m_hWake));
}

void CWakeEvent::Signal() {
  if (m_hWake == NO_WAKE_HANDLE) return;
  SetEvent(AsEvent(m_hWake));
  m_bSignalled.store(true, std::memory_order_release);
}

void CWakeEvent::Clear() {
  // As on Linux: a Signal between the exchange and the reset only makes one
  // wait return early.
  if (m_hWake == NO_WAKE_HANDLE || !m_bSignalled.exchange(false, std::memory_order_acq_rel)) return;
  ResetEvent(AsEvent(m_hWake));
}
