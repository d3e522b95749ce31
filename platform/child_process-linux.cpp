#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

/// The spawn's settings; released with the object.
struct CSpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  CSpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~CSpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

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
  CSpawnSettings settings;
  // dup2 clears close-on-exec on the target, so the child keeps just these.
  posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&settings.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&settings.actions, err[1], STDERR_FILENO);
  // A group of its own: the terminal's SIGINT goes to the parent alone, which
  // passes exactly one on, so that a child never sees the "second Ctrl-C"
  // that would end it at once. The parent may block or catch signals; the
  // child starts with none blocked and the usual dispositions.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setflags(&settings.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&settings.attributes, 0);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &defaults);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &settings.actions, &settings.attributes, args.data(), environ);
  close(out[1]);
  close(err[1]);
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
