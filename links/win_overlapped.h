#pragma once
// Bounded overlapped transfers, shared by the Windows links (*-win.cpp).
#include <windows.h>

#include "platform/wake_event.h"

/// How an overlapped transfer ended.
enum class IoEnd {
  DONE,     ///< completed; the byte count says how much moved
  FAILED,   ///< completed with an error (a device that has gone)
  TIMEOUT,  ///< still pending at the deadline: cancelled
  WOKEN,    ///< the wake object was signalled first: cancelled
};

/// Ends the transfer that ReadFile or WriteFile started on `handle` with
/// `overlapped` (whose event is manual-reset): waits until it completes,
/// `wake` (NO_WAKE_HANDLE for none) is signalled, or `timeoutMs` pass. A
/// transfer still pending is cancelled and its cancellation waited for, so
/// the buffer and the OVERLAPPED may go out of scope afterwards. `*bytes`
/// receives what moved, also by a transfer that was cut short.
/// `started` is the result of the ReadFile/WriteFile call, made right before
/// this one (a failed start is told apart by GetLastError).
IoEnd FinishTransfer(HANDLE handle, OVERLAPPED* overlapped, BOOL started, WakeHandle wake, DWORD timeoutMs,
                     DWORD* bytes);

/// Sits out `timeoutMs` unless `wake` is signalled first (a device that has
/// gone fails every transfer at once; this keeps the worker from spinning).
void WaitOutReadTime(WakeHandle wake, DWORD timeoutMs);
