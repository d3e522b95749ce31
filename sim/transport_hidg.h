#pragma once
#include <string>

#include "sim/transport.h"

/// The board as the device side of a real USB HID gadget (/dev/hidgN of the
/// kernel's f_hid function, set up with 64-byte reports and no report IDs).
/// Each read of the node gives one output report the host wrote, 64 bytes;
/// each 64-byte write is one input report. Replies go out as in the fake
/// tree: the frame bytes packed from the start of ceil(length / 64) reports,
/// the last one padded with 0xFF.
///
/// The node outlives an unplug (the gadget unbound from its controller):
/// reads then fail with ESHUTDOWN and writes too, so the board looks again
/// every RETRY_MS until the host is back.
class CHidGadgetTransport : public CTransport {
 public:
  ~CHidGadgetTransport() override;
  /// Opens `path`; false with `error` set ("PATH: reason").
  bool Open(const std::string& path, std::string& error);
  const std::string& Path() const { return m_strPath; }

  static constexpr int RETRY_MS = 100;

  int Fd() const override { return m_bUnplugged ? -1 : m_fd; }
  /// Every report waiting, back to back.
  ssize_t Receive(uint8_t* buffer, size_t capacity) override;
  bool Send(const uint8_t* bytes, size_t length) override;
  int ReviveWaitMs() const override { return m_bUnplugged ? RETRY_MS : -1; }
  void Revive() override { m_bUnplugged = false; }

 private:
  std::string m_strPath;
  int m_fd = -1;
  bool m_bUnplugged = false;  ///< the last read found the gadget unbound
  bool m_bToldUnplugged = false;
};
