#include "sim/transport_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long a reply may wait for room in the terminal's buffer before it is
// given up, as bytes sent to a port nobody reads are lost.
constexpr int WRITE_WAIT_MS = 200;

}  // namespace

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
  fcntl(m_masterFd, F_SETFL, flags | O_NONBLOCK);
  return true;
}

ssize_t CPty::Read(uint8_t* buffer, size_t capacity) {
  const ssize_t n = read(m_masterFd, buffer, capacity);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  return n;
}

bool CPty::Write(const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(m_masterFd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{m_masterFd, POLLOUT, 0};
    if (poll(&p, 1, WRITE_WAIT_MS) <= 0) return false;
  }
  return true;
}
