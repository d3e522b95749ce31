#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace {
/// The exit statuses a shell reports for the signals these events stand for.
constexpr int STATUS_CTRL_C = 130;
constexpr int STATUS_HANG_UP = 129;
/// Windows ends the process once the handler of a close, logoff or shutdown
/// event returns (and at the latest after about 5 s): the handler waits this
/// long so that the program can finish its clean stop and return from main first.
constexpr DWORD CLOSE_GRACE_MS = 4500;

std::atomic<int> g_nStatus{0};
std::function<void()> g_onFirst;
std::function<void()> g_onSecond;

/// Runs on a thread that the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int status = STATUS_CTRL_C;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      status = STATUS_HANG_UP;
      break;
    default:
      return FALSE;
  }
  int expected = 0;
  if (g_nStatus.compare_exchange_strong(expected, status)) {
    if (g_onFirst) g_onFirst();
    if (status == STATUS_HANG_UP) Sleep(CLOSE_GRACE_MS);
    return TRUE;
  }
  if (g_onSecond) g_onSecond();
  ExitProcess(static_cast<UINT>(g_nStatus.load()));
}
}  // namespace

void InstallInterruptHandlers(std::function<void()> onFirst, std::function<void()> onSecond) {
  g_onFirst = std::move(onFirst);
  g_onSecond = std::move(onSecond);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int InterruptExitStatus() { return g_nStatus.load(); }
