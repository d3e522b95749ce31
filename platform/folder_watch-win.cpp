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
  m_wake.Clear();
  if (m_wake.Handle() == NO_WAKE_HANDLE)
    Sleep(timeoutMs);
  else
    WaitForSingleObject(reinterpret_cast<HANDLE>(m_wake.Handle()), timeoutMs);
  return false;
}
