#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace {
std::atomic<int> g_nSignal{0};

/// The signals are blocked in every thread (threads inherit the mask of the
/// thread that starts them) and taken by one thread in sigwait: the program
/// hears of them in ordinary code, not in a signal handler, where almost
/// nothing may be called.
void WatchSignals(sigset_t signals, std::function<void()> onFirst, std::function<void()> onSecond) {
  for (;;) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    int expected = 0;
    if (g_nSignal.compare_exchange_strong(expected, signo)) {
      if (onFirst) onFirst();
      continue;
    }
    if (onSecond) onSecond();
    // Ended by the first signal itself, as it would have ended the process
    // without this watcher: a handler that a link installed for it runs on
    // this thread (a serial port's exclusive flag is cleared), and a process
    // ended by a signal does not wait out a port's closing as an exit would.
    const int first = g_nSignal.load();
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, first);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    kill(getpid(), first);
    _exit(128 + first);  // only if the signal did not end the process
  }
}
}  // namespace

void InstallInterruptHandlers(std::function<void()> onFirst, std::function<void()> onSecond) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
  try {
    std::thread(WatchSignals, signals, std::move(onFirst), std::move(onSecond)).detach();
  } catch (const std::system_error&) {
    // No watcher: the signals end the process as they would have.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

int InterruptExitStatus() {
  const int signo = g_nSignal.load();
  return signo == 0 ? 0 : 128 + signo;
}
