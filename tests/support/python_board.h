#pragma once
// The board of its own make (tests/support/python_board.py) as a test
// fixture: on a loopback UDP port, with the faults asked for, stopped with
// SIGTERM; what it counted is read back once it has stopped.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/child_process.h"

class CPythonBoard {
 public:
  /// Starts it with `options` (faults, --load FILE, ...) on `port` (0: any);
  /// its flash is dumped to `dump` when it stops, unless that is empty.
  bool Start(const std::vector<std::string>& options = {}, const std::string& dump = {}, uint16_t port = 0) {
    std::vector<std::string> argv{PYTHON3_PATH, PYTHON_BOARD_PATH, "--udp", "127.0.0.1:" + std::to_string(port)};
    if (!dump.empty()) argv.insert(argv.end(), {"--dump", dump});
    argv.insert(argv.end(), options.begin(), options.end());
    std::string banner;
    if (!m_process.Start(argv) || !m_process.ReadLine(&banner, SIM_START_LIMIT_MS)) return false;
    if (banner.rfind("udp ", 0) != 0) return false;
    m_strEndpoint = banner.substr(4);
    return true;
  }
  /// Stops it (it writes its dump on the way out); its exit status.
  int Stop() {
    const int status = m_process.Stop(SIM_STOP_LIMIT_MS);
    for (const std::string& line : SplitLines(m_process.Out())) {
      if (line.rfind("requests ", 0) != 0) continue;
      std::istringstream words(line.substr(9));
      for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        m_counts[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
      }
    }
    return status;
  }
  /// Requests of `kind` ("erase", "program", ...) it took; -1 before Stop.
  int Count(const std::string& kind) const {
    const auto it = m_counts.find(kind);
    return it == m_counts.end() ? -1 : it->second;
  }
  /// Waits for a line of its output that holds `part` (--log-requests lines).
  bool WaitForLine(const std::string& part, int timeoutMs) {
    for (std::string line; m_process.ReadLine(&line, timeoutMs);)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  const std::string& Endpoint() const { return m_strEndpoint; }
  std::vector<std::string> Link() const { return {"--udp", m_strEndpoint}; }
  const std::string& Errors() const { return m_process.Err(); }

 private:
  CChildProcess m_process;
  std::string m_strEndpoint;
  std::map<std::string, int> m_counts;
};
