// loader-gui itself, started with link options, its stderr on a terminal:
// bad values end it before the dialog opens, good ones name the link.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

/// loader-gui on a pseudo-terminal of its own (stdin, stdout and stderr), as
/// from a terminal window.
class CGuiOnTerminal {
 public:
  explicit CGuiOnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LOADER_GUI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    m_nPid = forkpty(&m_nMaster, nullptr, nullptr, nullptr);
    if (m_nPid == 0) {
      std::vector<char*> raw;
      for (std::string& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~CGuiOnTerminal() {
    if (m_nPid > 0 && !m_bReaped) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    if (m_nMaster >= 0) close(m_nMaster);
  }

  /// Reads until `text` has appeared, the program has closed the terminal,
  /// or `timeoutMs` has passed; what it wrote, CR LF as LF.
  std::string ReadUntil(const std::string& text, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_strOut.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{m_nMaster, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(m_nMaster, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO: the program has gone
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') m_strOut += buffer[i];
    }
    return m_strOut;
  }
  /// The exit status, or -1 when it has not ended within `timeoutMs`.
  int Wait(int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
        m_bReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadUntil("\x01", 20);  // keep the terminal drained
    }
    return -1;
  }

 private:
  pid_t m_nPid = -1;
  int m_nMaster = -1;
  bool m_bReaped = false;
  std::string m_strOut;
};

}  // namespace

TEST(LoaderGuiProcess, BadLinkValuesEndItWithStatus2BeforeTheDialogOpens) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } CASES[] = {
      {{"--udp", "::1"}, "--udp: the board's address must be IPv4 (HOST[:PORT]), got \"::1\""},
      {{"--serial", "/dev/pts/0", "--baud", "250000"}, "--baud: 250000 not in {9600,19200,38400,57600,115200}"},
      {{"--serial="}, "--serial: the device is empty; name the port, e.g. --serial /dev/ttyUSB0"},
      {{"--udp", "no-such-board.invalid"}, "--udp: cannot resolve host \"no-such-board.invalid\" to an IPv4 address"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.message);
    CGuiOnTerminal gui(c.args);
    const std::string out = gui.ReadUntil("--help'.\n");
    EXPECT_EQ(gui.Wait(), 2) << out;
    EXPECT_EQ(out, std::string("loader-gui: ") + c.message + "\nTry 'loader-gui --help'.\n");
  }
}

TEST(LoaderGuiProcess, TheLinkInUseIsNamedOnStderrAtStart) {
  // Nothing is sent before Connect: the port may be any.
  const struct {
    std::vector<std::string> args;
    const char* line;
  } CASES[] = {
      {{"--udp", "127.0.0.1:9"}, "loader-gui: the dialog uses UDP 127.0.0.1:9\n"},
      {{"--serial", "/dev/pts/999", "--baud", "9600"},
       "loader-gui: the dialog uses serial port /dev/pts/999 at 9600 baud\n"},
      {{}, "loader-gui: the dialog uses USB HID with the VID and PID shown in the dialog\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.line);
    CGuiOnTerminal gui(c.args);
    EXPECT_EQ(gui.ReadUntil("\n"), c.line);
  }
}
