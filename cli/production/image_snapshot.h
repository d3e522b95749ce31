#pragma once
// The image a production run gives its boards: a private copy of the HEX
// file, taken and checked once.
#include <cstdint>
#include <string>

/// A private copy of the HEX file for the boards of one run, loaded and
/// checked once: every board gets the same bytes, whatever happens to the
/// file meanwhile. Its folder is removed with it.
class CImageSnapshot {
 public:
  CImageSnapshot() = default;
  ~CImageSnapshot();
  CImageSnapshot(const CImageSnapshot&) = delete;
  CImageSnapshot& operator=(const CImageSnapshot&) = delete;

  /// Copies `path` and loads the copy. False when it cannot be copied or is
  /// refused; `*error` then says why, naming `path` (as a run names the file).
  bool Take(const std::string& path, std::string* error);
  const std::string& CopyPath() const { return m_strCopy; }
  const std::string& ShownPath() const { return m_strShown; }
  uint16_t Crc() const { return m_nCrc; }
  /// The data bytes of the file's records.
  uint64_t DataBytes() const { return m_nDataBytes; }
  /// The last record of the file is an end-of-file record.
  bool HasEndRecord() const { return m_bEndRecord; }
  /// The last Take failed for want of a temporary folder, not for the file.
  bool EnvironmentFault() const { return m_bEnvironmentFault; }

 private:
  void Remove();
  std::string m_strFolder;
  std::string m_strCopy;
  std::string m_strShown;
  uint16_t m_nCrc = 0;
  uint64_t m_nDataBytes = 0;
  bool m_bEndRecord = false;
  bool m_bEnvironmentFault = false;
  int m_nCopySlot = -1;  ///< its registration for removal however the program ends
};
