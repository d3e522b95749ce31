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
  if (capacity < HID_DATA_BYTES) return 0;
  // f_hid hands over one report per read, however large the buffer. One
  // read per wake-up: the host writes a frame report by report, so a second
  // read would nearly always come back empty; a report that is already
  // queued wakes the next wait at once.
  const ssize_t n = ReadAvailable(m_fd, buffer, HID_DATA_BYTES);
  if (n < 0 && errno == ESHUTDOWN) {
    // Unplugged: look again later (a real board waits for its host).
    if (!m_bToldUnplugged) std::fprintf(stderr, "board-sim: %s unplugged; waiting for the host\n", m_strPath.c_str());
    m_bUnplugged = m_bToldUnplugged = true;
    return 0;
  }
  if (n <= 0) return n;
  if (m_bToldUnplugged) std::fprintf(stderr, "board-sim: %s plugged in again\n", m_strPath.c_str());
  m_bToldUnplugged = false;
  return n;
}

bool CHidGadgetTransport::Send(const uint8_t* bytes, size_t length) {
  // A gadget that is unplugged refuses the write (ESHUTDOWN): the reply is
  // lost, as on a real bus, and the host resends.
  return SendAsInputReports(bytes, length, [this](const uint8_t* report) {
    return WriteWithin(m_fd, report, HID_DATA_BYTES, SIM_WRITE_WAIT_MS);
  });
}
