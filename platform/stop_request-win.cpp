#include "platform/stop_request.h"

#include <windows.h>

namespace {
std::function<void(StopRequest)> g_stopHandler;

BOOL WINAPI OnConsoleControl(DWORD event) {
  // The system calls this on a thread of its own.
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stopHandler(StopRequest::INTERRUPT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      g_stopHandler(StopRequest::HANGUP);
      return TRUE;
    default:
      return FALSE;  // log off, shutdown: the default
  }
}
}  // namespace

// The shell's figures, so that scripts read the same status on both systems.
int ExitStatusOfStop(StopRequest request) {
  switch (request) {
    case StopRequest::INTERRUPT:
      return 130;
    case StopRequest::TERMINATE:
      return 143;
    case StopRequest::HANGUP:
      return 129;
  }
  return 130;
}

void CatchStopRequests(std::function<void(StopRequest)> handler) {
  g_stopHandler = std::move(handler);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
