/*
 * Creates a pseudo-terminal pair, makes it raw and moves bytes through its master side. Open has
 * to succeed before Read or Write is used, and both descriptors stay open until destruction.
 */
#include "sim/transport_pty.h"

#include "sim/fd_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Descriptors start at -1, so those a failed Open had already obtained are closed here too.
CPty::~CPty() {
  if (m_slaveFd >= 0) close(m_slaveFd);
  if (m_masterFd >= 0) close(m_masterFd);
}

bool CPty::Open(std::string& error) {
  m_masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_masterFd < 0 || grantpt(m_masterFd) != 0 || unlockpt(m_masterFd) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(m_masterFd);
  if (name == nullptr) {
    error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  // Copied at once, because ptsname returns a static buffer that a later call may overwrite.
  m_strSlavePath = name;
  m_slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (m_slaveFd < 0 || tcgetattr(m_slaveFd, &settings) != 0) {
    error = m_strSlavePath + ": " + std::strerror(errno);
    return false;
  }
  // Raw: no echo, no line editing, no CR/LF or EOT translation; frame bytes
  // must pass through untouched in both directions.
  cfmakeraw(&settings);
  if (tcsetattr(m_slaveFd, TCSANOW, &settings) != 0) {
    error = m_strSlavePath + ": " + std::strerror(errno);
    return false;
  }
  const int flags = fcntl(m_masterFd, F_GETFL);
  // Adds to the flags already set; without O_NONBLOCK a read from an idle master would wait for
  // input.
  fcntl(m_masterFd, F_SETFL, flags | O_NONBLOCK);
  return true;
}

ssize_t CPty::Read(uint8_t* buffer, size_t capacity) { return ReadAvailable(m_masterFd, buffer, capacity); }

bool CPty::Write(const uint8_t* bytes, size_t length) {
  return WriteWithin(m_masterFd, bytes, length, SIM_WRITE_WAIT_MS);
}
