#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

extern char** environ;

struct CChildProgram::CState {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  /// Guards `reaped`: a signal must never go to a pid that has been reaped
  /// and may already name another process.
  std::mutex mutex;
  bool reaped = false;
};

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

size_t ReadSome(int fd, char* buffer, size_t size) {
  if (fd < 0) return 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;  // the end, or a read error: either way nothing more comes
  }
}

/// Writes all of `size` bytes, for the child's report of a failed exec.
void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

/// In the child, between fork and exec: only async-signal-safe calls. On any
/// failure the errno goes to `report` and the child ends.
[[noreturn]] void ExecChild(pid_t parent, char* const* args, int outFd, int errFd, int report) {
  // The child dies with its parent, however the parent ends (SIGKILL
  // included): an orphan would go on talking to its board, e.g. resend an
  // erase after a later run has programmed it. The signal comes when the
  // thread that forked ends, which is the production run's own loop. If the
  // parent died before the request took effect, it is gone already.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // A group of its own: the terminal's SIGINT goes to the parent alone, which
  // passes exactly one on, so that a child never sees the "second Ctrl-C"
  // that would end it at once. The parent may block or catch signals; the
  // child starts with none blocked and the usual dispositions.
  setpgid(0, 0);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 clears close-on-exec on the target, so the child keeps just these.
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) {
    const int error = errno;
    WriteAll(report, &error, sizeof error);
    _exit(127);
  }
  execve(args[0], args, environ);
  const int error = errno;
  WriteAll(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

CChildProgram::CChildProgram() : m_pState(std::make_unique<CState>()) {}

CChildProgram::~CChildProgram() {
  if (m_pState->pid > 0 && !m_pState->reaped) {
    kill(m_pState->pid, SIGKILL);
    while (waitpid(m_pState->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(m_pState->outFd);
  CloseFd(m_pState->errFd);
}

bool CChildProgram::Start(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    *error = "no program to start";
    return false;
  }
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  // The child reports a failed exec on this pipe; it closes on a good one.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(parent, args.data(), out[1], err[1], report[1]);
  const int forkError = errno;
  close(out[1]);
  close(err[1]);
  close(report[1]);
  int failed = pid < 0 ? forkError : 0;
  if (pid > 0) {
    int childError = 0;
    ssize_t n;
    while ((n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childError)) {
      failed = childError;
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close(report[0]);
  if (failed != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(failed);
    close(out[0]);
    close(err[0]);
    return false;
  }
  m_pState->pid = pid;
  m_pState->outFd = out[0];
  m_pState->errFd = err[0];
  m_pState->reaped = false;
  return true;
}

size_t CChildProgram::ReadOutput(char* buffer, size_t size) { return ReadSome(m_pState->outFd, buffer, size); }

size_t CChildProgram::ReadErrors(char* buffer, size_t size) { return ReadSome(m_pState->errFd, buffer, size); }

void CChildProgram::Interrupt() {
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  if (m_pState->pid > 0 && !m_pState->reaped) kill(m_pState->pid, SIGINT);
}

void CChildProgram::Kill() {
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  if (m_pState->pid > 0 && !m_pState->reaped) kill(m_pState->pid, SIGKILL);
}

CChildExit CChildProgram::Wait() {
  CChildExit result;
  if (m_pState->pid <= 0) return result;
  // Waits without reaping, so that the pid stays this child's until the
  // lock below marks it reaped.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(m_pState->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  if (m_pState->reaped) return result;
  int status = 0;
  while (waitpid(m_pState->pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pState->reaped = true;
  if (WIFEXITED(status)) {
    result.bExited = true;
    result.nStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.nStatus = WTERMSIG(status);
  }
  return result;
}

std::string CurrentExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, static_cast<size_t>(n));
}
