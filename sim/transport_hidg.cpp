#include "sim/transport_hidg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/fd_io.h"
#include "sim/transport_hid.h"

CHidGadgetTransport::~CHidGadgetTransport() {
  if (m_fd >= 0) close(m_fd);
}

bool CHidGadgetTransport::Open(const std::string& path, std::string& error) {
  m_strPath = path;
  m_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t CHidGadgetTransport::Receive(uint8_t* buffer, size_t capacity) {
  size_t total = 0;
  // f_hid hands over one report per read, however large the buffer.
  while (capacity - total >= HID_DATA_BYTES) {
    const ssize_t n = ReadAvailable(m_fd, buffer + total, HID_DATA_BYTES);
    if (n < 0 && errno == ESHUTDOWN) {
      // Unplugged: look again later (a real board waits for its host).
      if (!m_bToldUnplugged) std::fprintf(stderr, "board-sim: %s unplugged; waiting for the host\n", m_strPath.c_str());
      m_bUnplugged = m_bToldUnplugged = true;
      break;
    }
    if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : -1;
    if (n == 0) break;
    if (m_bToldUnplugged) std::fprintf(stderr, "board-sim: %s plugged in again\n", m_strPath.c_str());
    m_bToldUnplugged = false;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

bool CHidGadgetTransport::Send(const uint8_t* bytes, size_t length) {
  // A gadget that is unplugged refuses the write (ESHUTDOWN): the reply is
  // lost, as on a real bus, and the host resends.
  return SendAsInputReports(bytes, length, [this](const uint8_t* report) {
    return WriteWithin(m_fd, report, HID_DATA_BYTES, SIM_WRITE_WAIT_MS);
  });
}
