#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "sim/board_loop.h"

bool CBoardLoop::WaitOnSystem(int64_t waitNs, bool* inputReady) {
  // The transport is a socket (Fd() holds it: a SOCKET has 32 significant
  // bits); its readiness becomes an event, set again by every datagram.
  const SOCKET socket = static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned>(m_transport.Fd())));
  if (m_hReadable == nullptr) {
    m_hReadable = WSACreateEvent();
    if (m_hReadable == WSA_INVALID_EVENT || WSAEventSelect(socket, m_hReadable, FD_READ) != 0) {
      std::fprintf(stderr, "board-sim: cannot wait on the socket (WSAEventSelect)\n");
      return false;
    }
  }
  const DWORD waitMs = waitNs < 0 ? INFINITE : static_cast<DWORD>((waitNs + 999999) / 1000000);
  // Once the request limit is reached only the stop is watched.
  const HANDLE handles[2] = {reinterpret_cast<HANDLE>(m_hStop), m_hReadable};
  const DWORD waited = WaitForMultipleObjects(m_bFinishing ? 1 : 2, handles, FALSE, waitMs);
  if (waited == WAIT_OBJECT_0) {
    if (m_options.bVerbose) std::fprintf(stderr, "board-sim: interrupted, stopping\n");
    return false;
  }
  *inputReady = waited == WAIT_OBJECT_0 + 1;
  if (*inputReady) WSAResetEvent(m_hReadable);
  return waited != WAIT_FAILED;
}
