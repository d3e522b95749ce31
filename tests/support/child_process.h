#pragma once
// A child process with its stdout and stderr on pipes, for the end-to-end
// tests: the loader itself and the simulated board run as real programs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

/// Applies `changes` to this process's environment: "NAME=VALUE" sets a
/// variable, "NAME" alone removes it.
inline void ChangeEnvironment(const std::vector<std::string>& changes) {
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    if (equals == std::string::npos)
      unsetenv(change.c_str());
    else
      setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
  }
}

/// Splits `text` into its lines (without line ends; a last line without one counts).
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

class CChildProcess {
 public:
  CChildProcess() = default;
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  /// A child still running is killed and reaped.
  ~CChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    CloseFd(m_outFd);
    CloseFd(m_errFd);
  }

  /// Starts argv[0] (a path) with `argv`; false when it could not be started.
  /// `environment`: changes to the child's environment, as for ChangeEnvironment.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      ChangeEnvironment(environment);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
    return m_pid > 0;
  }

  /// The next whole line of stdout, waiting at most `timeoutMs`.
  bool ReadLine(std::string* line, int timeoutMs) { return ReadLineOf(m_strOut, m_nLineStart, line, timeoutMs); }
  /// The next whole line of stderr, waiting at most `timeoutMs`.
  bool ReadErrLine(std::string* line, int timeoutMs) { return ReadLineOf(m_strErr, m_nErrLineStart, line, timeoutMs); }

  /// Sends `signo` to the child.
  void Signal(int signo) {
    if (m_pid > 0) kill(m_pid, signo);
  }

  /// Reads both pipes to their end and reaps the child. Its exit status;
  /// -1 when it did not end within `timeoutMs` (it is killed then) or died of a signal.
  int Wait(int timeoutMs) {
    // Never started, or reaped already: waitpid(-1) would reap some other
    // child, and kill(-1) below would signal every process there is.
    if (m_pid <= 0) return -1;
    const auto deadline = Now() + std::chrono::milliseconds(timeoutMs);
    while (m_outFd >= 0 || m_errFd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
      if (left <= 0) break;
      Pump(static_cast<int>(left));
    }
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(m_pid, &status, WNOHANG)) == 0 && Now() < deadline) usleep(1000);
    if (reaped != m_pid) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// Asks the child to stop (SIGTERM) and waits for it.
  int Stop(int timeoutMs) {
    if (m_pid > 0) kill(m_pid, SIGTERM);
    return Wait(timeoutMs);
  }

  pid_t Pid() const { return m_pid; }
  /// Everything read from stdout so far, and the part not yet taken by ReadLine.
  const std::string& Out() const { return m_strOut; }
  std::string UnreadOut() const { return m_strOut.substr(m_nLineStart); }
  const std::string& Err() const { return m_strErr; }

 private:
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  /// The next whole line of `text` from `start` on, reading the pipes while none is there.
  bool ReadLineOf(const std::string& text, size_t& start, std::string* line, int timeoutMs) {
    const auto deadline = Now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t end = text.find('\n', start);
      if (end != std::string::npos) {
        *line = text.substr(start, end - start);
        start = end + 1;
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
      if (left <= 0 || (m_outFd < 0 && m_errFd < 0)) return false;
      Pump(static_cast<int>(left));
    }
  }

  /// Waits up to `timeoutMs` for output on either pipe and appends what came.
  void Pump(int timeoutMs) {
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    Drain(fds[0], m_outFd, m_strOut);
    Drain(fds[1], m_errFd, m_strErr);
  }
  static void Drain(const pollfd& fd, int& ownFd, std::string& into) {
    if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n > 0)
      into.append(buffer, static_cast<size_t>(n));
    else
      CloseFd(ownFd);
  }

  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_errFd = -1;
  std::string m_strOut;
  std::string m_strErr;
  size_t m_nLineStart = 0;
  size_t m_nErrLineStart = 0;
};
