#pragma once
// The parent side of a production run: one child `loader --json` per board,
// whose output lines and end arrive as events on one queue, together with
// file changes and stop requests, so that one loop serves them all and no
// board waits for another.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/wait_queue.h"

/// Something the parent's loop acts on.
struct CParentEvent {
  enum class Kind {
    OUTPUT_LINE,   ///< a line a child printed on stdout (a JSON event)
    ERROR_LINE,    ///< a line a child printed on stderr
    CHILD_ENDED,   ///< a child has ended; always its last event
    FILE_CHANGED,  ///< the watched file changed
    STOP,          ///< the parent was asked to stop (Ctrl-C, SIGTERM, SIGHUP)
  };
  Kind kind = Kind::OUTPUT_LINE;
  uint64_t nChild = 0;  ///< the child it concerns
  std::string strText;
  CChildExit exit;
};

/// The events of the parent's loop, posted from every child's threads.
using CParentQueue = CWaitQueue<CParentEvent>;

/// One child process and the threads that turn its output into events.
class CBoardChild {
 public:
  /// `id` names the child in its events.
  CBoardChild(uint64_t id, CParentQueue& queue) : m_nId(id), m_queue(queue) {}
  /// Kills a child still running and waits for its threads.
  ~CBoardChild();
  CBoardChild(const CBoardChild&) = delete;
  CBoardChild& operator=(const CBoardChild&) = delete;

  /// Starts `argv`; false with the reason. Its lines and its end follow as events.
  bool Start(const std::vector<std::string>& argv, std::string* error);
  void Interrupt() { m_process.Interrupt(); }
  void Kill() { m_process.Kill(); }
  uint64_t Id() const { return m_nId; }

 private:
  /// Posts each line that `read` delivers as an event of `kind`, until it
  /// returns 0.
  template <class Read>
  void PostLines(CParentEvent::Kind kind, Read read);

  uint64_t m_nId;
  CParentQueue& m_queue;
  CChildProgram m_process;
  std::thread m_outputThread;  ///< reads stdout, then waits for the end and posts it
  std::thread m_errorThread;   ///< reads stderr; joined by the output thread
};
