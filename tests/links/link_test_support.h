#pragma once
// Helpers shared by the link tests: a pseudo-terminal pair in raw mode, with
// the shared recorder of message boxes and temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "tests/support/message_recorder.h"
#include "tests/support/scratch_dir.h"

/// A pseudo-terminal whose slave side is in raw mode; the test holds the master.
class CPtyPair {
 public:
  CPtyPair() {
    m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_nMaster < 0 || grantpt(m_nMaster) != 0 || unlockpt(m_nMaster) != 0) return;
    m_strSlavePath = ptsname(m_nMaster);
    // Hold the slave open so that its settings persist between openers.
    m_nSlave = open(m_strSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(m_nSlave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_nSlave, TCSANOW, &raw);
  }
  ~CPtyPair() {
    CloseMaster();
    if (m_nSlave >= 0) close(m_nSlave);
  }
  void CloseMaster() {
    if (m_nMaster >= 0) close(m_nMaster);
    m_nMaster = -1;
  }
  int Master() const { return m_nMaster; }
  const std::string& SlavePath() const { return m_strSlavePath; }

  /// Reads from the master until `count` bytes came or `timeoutMs` passed.
  std::vector<uint8_t> ReadMaster(size_t count, int timeoutMs = 1000) const {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{m_nMaster, POLLIN, 0};
      if (poll(&fd, 1, 10) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t n = read(m_nMaster, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

 private:
  int m_nMaster = -1;
  int m_nSlave = -1;
  std::string m_strSlavePath;
};

/// Milliseconds `action` took.
template <typename F>
long ElapsedMs(F&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

/// A fake sysfs/dev pair in a temporary folder. Each node added is a symlink
/// to the slave of its own pseudo-terminal.
class CFakeHidTree {
 public:
  CFakeHidTree() {
    std::filesystem::create_directories(Sys());
    std::filesystem::create_directories(Dev());
  }
  std::string Sys() const { return m_dir.Path() + "/sys/class/hidraw"; }
  std::string Dev() const { return m_dir.Path() + "/dev"; }
  std::string Node(const std::string& name) const { return Dev() + "/" + name; }
  const std::string& Root() const { return m_dir.Path(); }

  /// Adds hidraw `name` with the uevent's HID_ID `hidId`; returns its pty.
  CPtyPair& Add(const std::string& name, const std::string& hidId) {
    std::filesystem::create_directories(Sys() + "/" + name + "/device");
    std::ofstream(Sys() + "/" + name + "/device/uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Test Board\n";
    m_ptys.push_back(std::make_unique<CPtyPair>());
    std::filesystem::create_symlink(m_ptys.back()->SlavePath(), Node(name));
    return *m_ptys.back();
  }

 private:
  CScratchDir m_dir;
  std::vector<std::unique_ptr<CPtyPair>> m_ptys;
};
