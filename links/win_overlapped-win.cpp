#include "links/win_overlapped.h"

IoEnd FinishTransfer(HANDLE handle, OVERLAPPED* overlapped, BOOL started, WakeHandle wake, DWORD timeoutMs,
                     DWORD* bytes) {
  *bytes = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return IoEnd::FAILED;
  IoEnd end = IoEnd::DONE;
  if (!started) {
    HANDLE handles[2] = {overlapped->hEvent, reinterpret_cast<HANDLE>(wake)};
    const DWORD count = wake != NO_WAKE_HANDLE ? 2 : 1;
    const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
      end = waited == WAIT_OBJECT_0 + 1 ? IoEnd::WOKEN : IoEnd::TIMEOUT;
      // Cancelled or not (it may have completed meanwhile), the transfer is
      // over only when GetOverlappedResult below has waited for it.
      CancelIoEx(handle, overlapped);
    }
  }
  if (GetOverlappedResult(handle, overlapped, bytes, TRUE)) return IoEnd::DONE;  // done, even if just in time
  if (GetLastError() == ERROR_OPERATION_ABORTED) return end == IoEnd::DONE ? IoEnd::FAILED : end;
  return IoEnd::FAILED;
}

void WaitOutReadTime(WakeHandle wake, DWORD timeoutMs) {
  if (wake == NO_WAKE_HANDLE)
    Sleep(timeoutMs);
  else
    WaitForSingleObject(reinterpret_cast<HANDLE>(wake), timeoutMs);
}
