#pragma once
// A program started with its output on pipes. A production run of the
// command line starts one `loader` per board and reads what each prints.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

/// How a child ended.
struct CChildExit {
  /// True: it ended by itself with nStatus. False: a signal ended it
  /// (Linux), and nStatus is the signal's number.
  bool bExited = false;
  int nStatus = -1;
};

class CChildProgram {
 public:
  CChildProgram();
  /// A child still running is killed and reaped. The threads reading its
  /// output must have ended (they do once it has gone).
  ~CChildProgram();
  CChildProgram(const CChildProgram&) = delete;
  CChildProgram& operator=(const CChildProgram&) = delete;

  /// Starts the program at path argv[0] with `argv` (UTF-8): stdin from the
  /// null device, stdout and stderr on pipes of their own, in a process group
  /// of its own, so that a Ctrl-C at the terminal reaches only the parent,
  /// which passes it on with Interrupt. The child ends when the parent ends,
  /// however it ends (Linux: a parent-death signal, so call it from a thread
  /// that lives as long as the child; Windows: a job object that kills its
  /// processes when the parent's handle to it closes). False, with the
  /// system's reason in `*error`, when it could not be started.
  bool Start(const std::vector<std::string>& argv, std::string* error);
  /// Waits for the child's next output on stdout (ReadErrors: stderr) and
  /// reads up to `size` bytes of it; 0 once the child has closed the stream
  /// (it has ended). Each from one thread at a time.
  size_t ReadOutput(char* buffer, size_t size);
  size_t ReadErrors(char* buffer, size_t size);
  /// Asks the child to stop as Ctrl-C would (Linux: SIGINT; Windows:
  /// Ctrl-Break to its process group). Nothing once it has been reaped.
  void Interrupt();
  /// Ends the child at once. Nothing once it has been reaped.
  void Kill();
  /// Waits until the child has ended, reaps it and says how it ended. Any
  /// thread; Interrupt and Kill may be called meanwhile.
  CChildExit Wait();

 private:
  struct CState;
  std::unique_ptr<CState> m_pState;
};

/// The path of the running program (to start it again), empty when the
/// system does not tell.
std::string CurrentExecutablePath();
