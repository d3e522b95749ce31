/*
 * Assembles Intel HEX text for tests: each record call appends one line and returns the writer for
 * chaining, and the text is then read or saved.
 */
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/// Builds Intel HEX text with correct checksums, for tests.
class CHexWriter {
 public:
  CHexWriter& Record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    // The sum covers count, both address bytes, type and data, modulo 256. Linear(0x9D00) gives 02
    // + 04 + 9D = A3, so the checksum is 5D. Data must not exceed 255 bytes, as the count field is
    // one byte.
    uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    m_strText += head;
    for (uint8_t b : data) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      m_strText += pair;
      sum = static_cast<uint8_t>(sum + b);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
    m_strText += tail;
    return *this;
  }
  CHexWriter& Linear(uint16_t upper) {
    return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
  }
  CHexWriter& Data(uint16_t address, const std::vector<uint8_t>& data) { return Record(0x00, address, data); }
  CHexWriter& End() { return Record(0x01, 0, {}); }
  const std::string& Text() const { return m_strText; }
  /// Writes the text to `path`; false on failure.
  bool Save(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(m_strText.data(), 1, m_strText.size(), file) == m_strText.size();
    // Closing comes first in the condition, so the file is closed even after a short write, and a
    // failed flush also returns false.
    return std::fclose(file) == 0 && ok;
  }

 private:
  std::string m_strText;
};
