#pragma once
#include <string>

#include "sim/transport.h"

/// The board on a terminal that exists already: a USB gadget's serial port
/// (/dev/ttyGS0) or the slave of a pty that an emulator or a test made. It is
/// put in raw mode, as --pty does with the pair it creates.
///
/// A hang-up (the USB host went away, the pty's master closed) ends nothing:
/// the port is closed and opened again every REOPEN_INTERVAL_MS until it
/// opens, as a real board waits for its host to come back.
class CTtyTransport : public CTransport {
 public:
  static constexpr int REOPEN_INTERVAL_MS = 100;

  ~CTtyTransport() override;
  /// Opens `path` and makes it raw; false with `error` set ("PATH: reason").
  bool Open(const std::string& path, std::string& error);
  const std::string& Path() const { return m_strPath; }

  int Fd() const override { return m_fd; }
  ssize_t Receive(uint8_t* buffer, size_t capacity) override;
  bool Send(const uint8_t* bytes, size_t length) override;
  int ReviveWaitMs() const override { return m_fd < 0 ? REOPEN_INTERVAL_MS : -1; }
  void Revive() override;

 private:
  bool OpenPort(std::string& error);

  std::string m_strPath;
  int m_fd = -1;
};
