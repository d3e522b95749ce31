#pragma once
#include <string>

#include "sim/transport.h"

/// A pseudo-terminal pair in raw mode: the board works the master side, the
/// host opens the slave path. The board keeps a slave descriptor of its own
/// open, so that the host opening and closing the slave never hangs up the
/// master (which would turn every read into EIO).
class CPty {
 public:
  ~CPty();
  /// Creates the pair; false with `error` set when the system refuses.
  bool Open(std::string& error);
  const std::string& SlavePath() const { return m_strSlavePath; }
  int MasterFd() const { return m_masterFd; }
  /// Non-blocking read from the master: bytes, 0 for none, -1 when broken.
  ssize_t Read(uint8_t* buffer, size_t capacity);
  /// Writes all bytes to the master, waiting a little while the host lags
  /// behind; false when they could not all be written (nobody reads).
  bool Write(const uint8_t* bytes, size_t length);

 private:
  int m_masterFd = -1;
  int m_slaveFd = -1;
  std::string m_strSlavePath;
};

/// The board on a serial line: the byte stream of a pseudo-terminal, each
/// piece of a reply one write.
class CPtyTransport : public CTransport {
 public:
  bool Open(std::string& error) { return m_pty.Open(error); }
  const std::string& SlavePath() const { return m_pty.SlavePath(); }

  int Fd() const override { return m_pty.MasterFd(); }
  ssize_t Receive(uint8_t* buffer, size_t capacity) override { return m_pty.Read(buffer, capacity); }
  bool Send(const uint8_t* bytes, size_t length) override { return m_pty.Write(bytes, length); }

 private:
  CPty m_pty;
};
