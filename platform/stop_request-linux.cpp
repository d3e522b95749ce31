#include "platform/stop_request.h"

#include <signal.h>

#include <thread>

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

int ExitStatusOfStop(StopRequest request) {
  switch (request) {
    case StopRequest::INTERRUPT:
      return 128 + SIGINT;
    case StopRequest::TERMINATE:
      return 128 + SIGTERM;
    case StopRequest::HANGUP:
      return 128 + SIGHUP;
  }
  return 128 + SIGINT;
}

void CatchStopRequests(std::function<void(StopRequest)> handler) {
  // Blocked here, inherited by every thread started later; sigwait takes them
  // in an ordinary thread, where the handler may lock and allocate as it likes.
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      handler(signal == SIGTERM  ? StopRequest::TERMINATE
              : signal == SIGHUP ? StopRequest::HANGUP
                                 : StopRequest::INTERRUPT);
    }
  }).detach();
}
