#include "sim/transport_tty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/fd_io.h"

CTtyTransport::~CTtyTransport() {
  if (m_fd >= 0) close(m_fd);
}

bool CTtyTransport::Open(const std::string& path, std::string& error) {
  m_strPath = path;
  return OpenPort(error);
}

bool CTtyTransport::OpenPort(std::string& error) {
  // O_NONBLOCK: the open must not wait for carrier, and replies must not
  // block the board when the host stops reading.
  const int fd = open(m_strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = m_strPath + ": " + std::strerror(errno);
    return false;
  }
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    error = m_strPath + ": not a terminal (" + std::strerror(errno) + ")";
    close(fd);
    return false;
  }
  // Raw both ways, no modem control: frame bytes pass untouched.
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    error = m_strPath + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

ssize_t CTtyTransport::Receive(uint8_t* buffer, size_t capacity) {
  if (m_fd < 0) return 0;
  const ssize_t n = ReadAvailable(m_fd, buffer, capacity);
  if (n >= 0) return n;
  // End of file or EIO: the terminal was hung up. Wait for it to come back.
  std::fprintf(stderr, "board-sim: %s hung up (%s); opening it again\n", m_strPath.c_str(),
               errno != 0 ? std::strerror(errno) : "end of file");
  close(m_fd);
  m_fd = -1;
  return 0;
}

bool CTtyTransport::Send(const uint8_t* bytes, size_t length) {
  return m_fd >= 0 && WriteWithin(m_fd, bytes, length, SIM_WRITE_WAIT_MS);
}

void CTtyTransport::Revive() {
  if (m_fd >= 0) return;
  std::string error;
  if (OpenPort(error)) std::fprintf(stderr, "board-sim: %s open again\n", m_strPath.c_str());
}
