#pragma once
// The simulated board as a test fixture: started on one of its transports,
// always on loopback, a pseudo-terminal or a fake hidraw tree in a
// temporary folder, and stopped with SIGTERM.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

/// Generous bounds for a child to come up and to stop: never reached when
/// things work, so they only keep a broken run from hanging the suite.
constexpr int SIM_START_LIMIT_MS = 10000;
constexpr int SIM_STOP_LIMIT_MS = 10000;

enum class SimTransport { UDP, PTY, HID };

inline const char* TransportName(SimTransport transport) {
  switch (transport) {
    case SimTransport::UDP:
      return "Udp";
    case SimTransport::PTY:
      return "Pty";
    case SimTransport::HID:
      return "Hid";
  }
  return "?";
}

/// board-sim in a child process. Its first line says where it can be
/// reached; the destructor kills a board still running.
class CBoardSim {
 public:
  /// Starts board-sim on `transport` with `extra` options and reads its
  /// first line. `scratch` holds the fake HID tree.
  bool Start(SimTransport transport, const std::vector<std::string>& extra, const CScratchDir& scratch) {
    std::vector<std::string> argv{BOARD_SIM_PATH};
    switch (transport) {
      case SimTransport::UDP:
        argv.insert(argv.end(), {"--udp", "127.0.0.1:0"});
        break;
      case SimTransport::PTY:
        argv.push_back("--pty");
        break;
      case SimTransport::HID:
        argv.insert(argv.end(), {"--hid-tree", scratch.File("hid")});
        break;
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!StartWith({argv.begin() + 1, argv.end()})) return false;
    std::istringstream words(m_strBanner);
    std::string kind;
    words >> kind;
    if (kind == "udp") {
      std::string endpoint;
      words >> endpoint;
      m_linkArgs = {"--udp", endpoint};
      m_nUdpPort = static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
    } else if (kind == "pty") {
      words >> m_strPtyPath;
      m_linkArgs = {"--serial", m_strPtyPath};
    } else if (kind == "hid-tree") {
      std::string sysfsWord;
      std::string devWord;
      words >> sysfsWord >> m_strSysfsRoot >> devWord >> m_strDevRoot;
      m_linkArgs = {"--hid-sysfs-root", m_strSysfsRoot, "--hid-dev-root", m_strDevRoot};
    } else {
      return false;
    }
    return true;
  }

  /// Starts board-sim with exactly `args` and reads its first line; false
  /// when it could not start or ended before it was ready.
  bool StartWith(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BOARD_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    m_strBanner.clear();
    return m_process.Start(argv) && m_process.ReadLine(&m_strBanner, SIM_START_LIMIT_MS);
  }
  /// The first line, e.g. "udp 127.0.0.1:40001" or "hid-tree sysfs S dev D".
  const std::string& Banner() const { return m_strBanner; }
  /// Word `index` (from 0) of the first line; empty past its end.
  std::string Word(size_t index) const {
    std::istringstream words(m_strBanner);
    std::string word;
    for (size_t i = 0; i <= index; ++i)
      if (!(words >> word)) return {};
    return word;
  }

  /// Stops the board (it writes its dump on the way out); its exit status.
  int Stop() { return m_process.Stop(SIM_STOP_LIMIT_MS); }
  /// For a board that ends by itself (a refused option): its exit status.
  int Wait() { return m_process.Wait(SIM_STOP_LIMIT_MS); }

  /// The loader options that reach this board.
  const std::vector<std::string>& LinkArgs() const { return m_linkArgs; }
  uint16_t UdpPort() const { return m_nUdpPort; }
  const std::string& SysfsRoot() const { return m_strSysfsRoot; }
  const std::string& DevRoot() const { return m_strDevRoot; }
  /// What the board printed after its first line (e.g. "run application").
  std::string Output() const { return m_process.UnreadOut(); }
  /// Waits up to `timeoutMs` for a line `text` from the board; a request the
  /// loader sent just before it ended may still be on its way when the
  /// board is asked to stop.
  bool WaitForLine(const std::string& text, int timeoutMs = SIM_START_LIMIT_MS) {
    std::string line;
    while (m_process.ReadLine(&line, timeoutMs))
      if (line == text) return true;
    return false;
  }
  /// Its statistics and complaints.
  const std::string& Errors() const { return m_process.Err(); }

 private:
  CChildProcess m_process;
  std::string m_strBanner;
  std::vector<std::string> m_linkArgs;
  uint16_t m_nUdpPort = 0;
  std::string m_strPtyPath;
  std::string m_strSysfsRoot;
  std::string m_strDevRoot;
};
