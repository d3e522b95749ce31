#include "platform/folder_watch.h"

#include <windows.h>

// Serial ports (\\.\COMn) and HID interfaces are no entries of a folder that
// could be watched: Watch fails and the caller tries again after each Wait.

CFolderWatch::CFolderWatch() = default;

CFolderWatch::~CFolderWatch() = default;

bool CFolderWatch::Watch(const std::string& /*folder*/) {
  m_strFolder.clear();
  return false;
}

bool CFolderWatch::Wait(uint32_t timeoutMs) {
  if (m_wake.Handle() == NO_WAKE_HANDLE) {
    Sleep(timeoutMs);
    return false;
  }
  // Cleared after it woke the wait, never before: a Wake that comes just
  // before Wait ends it at once.
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(m_wake.Handle()), timeoutMs) == WAIT_OBJECT_0) m_wake.Clear();
  return false;
}
