#pragma once
// Being asked to stop (Ctrl-C and its kin) without being ended by it, so
// that a run can stop its work, tidy up and say what state it left.
#include <functional>

/// How the process is asked to stop.
enum class StopRequest {
  INTERRUPT,  ///< SIGINT; Windows: Ctrl-C or Ctrl-Break
  TERMINATE,  ///< SIGTERM
  HANGUP,     ///< SIGHUP; Windows: the console window closed
};

/// The exit status of a run that `request` ended, as a shell reports a
/// process killed by the signal: 130, 143, 129.
int ExitStatusOfStop(StopRequest request);

/// From now on these requests no longer end the process: each calls
/// `handler` on a thread of its own (never the caller's) instead. Call once,
/// before any other thread is started (Linux: the signals are blocked in
/// every thread and taken by one that waits for them).
void CatchStopRequests(std::function<void(StopRequest)> handler);
