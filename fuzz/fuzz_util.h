#pragma once
// Helpers shared by the fuzz targets: a plain bitwise CRC to check the
// table-driven one against, a reader that draws decisions from the input,
// and a hard check that aborts (libFuzzer keeps the input as a crash).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

/// Aborts with the failed condition and its location. Used instead of assert
/// so that the checks stay on in every build type.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

/// CRC-16/XMODEM one bit at a time: slow, but too simple to share a fault
/// with the sliced tables of the codec.
inline uint16_t ReferenceCrc16(const uint8_t* data, size_t length, uint16_t crc = 0) {
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

/// Consumes the fuzz input front to back. Reads past the end yield zeros, so
/// every input, however short, is a valid program for the harness.
class CFuzzInput {
 public:
  CFuzzInput(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}

  uint8_t TakeByte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }
  uint16_t TakeU16() {
    const uint16_t lo = TakeByte();
    return static_cast<uint16_t>(lo | (TakeByte() << 8));
  }
  /// Up to `count` bytes from the current position; `*pTaken` says how many.
  const uint8_t* TakeBytes(size_t count, size_t* pTaken) {
    const size_t n = count < Remaining() ? count : Remaining();
    const uint8_t* p = m_pData + m_nPos;
    m_nPos += n;
    *pTaken = n;
    return p;
  }
  size_t Remaining() const { return m_nSize - m_nPos; }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nPos = 0;
};

/// An in-memory file with a path that fopen accepts (/proc/self/fd/N): the
/// HEX loader reads real paths, and the fuzz targets write nothing to disk.
class CMemFile {
 public:
  CMemFile() : m_nFd(memfd_create("fuzz-hex", 0)) {
    FUZZ_CHECK(m_nFd >= 0);
    m_strPath = "/proc/self/fd/" + std::to_string(m_nFd);
  }
  ~CMemFile() { close(m_nFd); }
  CMemFile(const CMemFile&) = delete;
  CMemFile& operator=(const CMemFile&) = delete;

  /// Replaces the content with `size` bytes.
  void Write(const void* data, size_t size) {
    FUZZ_CHECK(ftruncate(m_nFd, 0) == 0);
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
      const ssize_t n = pwrite(m_nFd, p + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  const std::string& Path() const { return m_strPath; }

 private:
  int m_nFd;
  std::string m_strPath;
};

/// Calls line(begin, end) for every line of `text` that is not blank, as the
/// loaders split text: lines end at LF, CR LF or CR, and trailing blanks are
/// left out.
template <class Line>
void ForEachTextLine(const uint8_t* text, size_t size, Line line) {
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
    size_t last = end;
    while (last > pos &&
           (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\f' || text[last - 1] == '\v'))
      --last;
    if (last > pos) line(pos, last);
    pos = end;
    if (pos < size) pos += (text[pos] == '\r' && pos + 1 < size && text[pos + 1] == '\n') ? 2 : 1;
  }
}

/// The value of a hexadecimal digit, -1 for any other character.
inline int HexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// The records of a HEX text that the loader accepted, decoded independently:
/// every line that is not blank is ':' and digit pairs.
inline std::vector<std::vector<uint8_t>> ReferenceRecords(const uint8_t* text, size_t size) {
  std::vector<std::vector<uint8_t>> records;
  ForEachTextLine(text, size, [&](size_t pos, size_t last) {
    FUZZ_CHECK(text[pos] == ':');
    FUZZ_CHECK((last - pos - 1) % 2 == 0);
    std::vector<uint8_t> record;
    for (size_t i = pos + 1; i < last; i += 2) {
      const int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      record.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    records.push_back(std::move(record));
  });
  return records;
}
