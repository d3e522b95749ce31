#pragma once
// Ctrl-C, SIGTERM and SIGHUP on the command line: the first stops the run
// cleanly (whatever waits is woken), a second ends the process at once.
#include <functional>

/// Installs the handlers; first thing in main, before any thread starts.
void InstallCliInterrupts();

/// 0 while nothing asked the program to stop, else its exit status (130,
/// 143, 129).
int InterruptStatus();

/// True for an exit status that an interrupt gives (130, 143, 129): how a
/// child loader that was asked to stop ended.
bool IsInterruptExitStatus(int status);

/// While one lives, an interrupt calls its function (on another thread) to
/// wake what the main thread waits on. They nest: the innermost is called.
class CInterruptWake {
 public:
  explicit CInterruptWake(std::function<void()> wake);
  ~CInterruptWake();
  CInterruptWake(const CInterruptWake&) = delete;
  CInterruptWake& operator=(const CInterruptWake&) = delete;

 private:
  std::function<void()> m_wake;
  CInterruptWake* m_pOuter;
};
