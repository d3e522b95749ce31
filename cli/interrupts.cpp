/*
 * Routes the first interrupt to the innermost living CInterruptWake and lets a second one clean up
 * before the process ends. The objects form a stack linked through m_pOuter, guarded by g_mutex.
 */
#include "cli/interrupts.h"

#include <cstdio>
#include <mutex>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/private_copy.h"

namespace {
std::mutex g_mutex;
CInterruptWake* g_pInnermost = nullptr;
std::function<void()>* g_pWake = nullptr;
}  // namespace

void InstallCliInterrupts() {
  InstallInterruptHandlers(
      [] {
        // Held during the call, so a destructor waits until its function has returned. That
        // function must not create or destroy a CInterruptWake: it would deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_pWake != nullptr && *g_pWake) (*g_pWake)();
      },
      [] {
        // The private copy of the HEX file goes too.
        RemovePrivateCopies();
        std::fputs("\nloader: stopped at once by a second interrupt; the board's state is unknown\n", stderr);
        RestoreConsoleOutput();
      });
}

int InterruptStatus() { return InterruptExitStatus(); }

bool IsInterruptExitStatus(int status) { return status == 130 || status == 143 || status == 129; }

CInterruptWake::CInterruptWake(std::function<void()> wake) : m_wake(std::move(wake)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  m_pOuter = g_pInnermost;
  g_pInnermost = this;
  g_pWake = &m_wake;
}

CInterruptWake::~CInterruptWake() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pInnermost = m_pOuter;
  g_pWake = m_pOuter != nullptr ? &m_pOuter->m_wake : nullptr;
}
