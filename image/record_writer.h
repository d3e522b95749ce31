#pragma once
// Intel HEX records made from data at addresses: what the board receives
// for a file that is not Intel HEX itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Data bytes of a generated record (the layout objcopy -O ihex writes).
constexpr int GENERATED_RECORD_DATA = 16;

/// Writes the text of Intel HEX records for data given by address, in the
/// order given: data records of up to GENERATED_RECORD_DATA bytes, none
/// crossing a 64 KiB boundary, an extended linear address record wherever
/// the upper 16 address bits change, then (Finish) a start linear address
/// record when there is an entry point, and an end-of-file record. Data that
/// continues where the data before it ended fills the same records.
class CHexRecordWriter {
 public:
  /// Takes a piece of text ("...\n" lines); returns an empty string, or why
  /// the records were refused, which ends the writing.
  using CSink = std::function<std::string(const char* text, size_t length)>;

  explicit CHexRecordWriter(CSink sink);

  /// Adds `count` bytes at `address`; `address + count` must not pass 2^32.
  /// False once the sink refused; Error() then says why.
  bool Data(uint32_t address, const uint8_t* data, size_t count);
  /// Writes what is held back, the start record (with `hasEntry`) and the
  /// end record. False when the sink refused.
  bool Finish(bool hasEntry, uint32_t entry);
  const std::string& Error() const { return m_strError; }

 private:
  bool FlushPending();
  void Record(uint8_t type, uint16_t offset, const uint8_t* data, int count);
  bool FlushText();

  CSink m_sink;
  std::string m_text;
  std::string m_strError;
  bool m_bUpperKnown = false;
  uint16_t m_nUpper = 0;
  uint32_t m_nPendingAddress = 0;
  uint8_t m_pending[GENERATED_RECORD_DATA];
  int m_nPending = 0;
};
