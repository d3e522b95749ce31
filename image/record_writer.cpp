/*
 * Data collects bytes in one pending record, which becomes text when it is full, when the next
 * address does not continue it, or when Finish is called. The text gathers in m_text and goes to
 * the sink in pieces of about 64 KiB. The sink's first non-empty answer stays in m_strError and
 * makes later calls return false. Finish has to come last, since it writes the end-of-file record.
 */
#include "image/record_writer.h"

#include <algorithm>

#include "image/hex_record.h"

namespace {

/// Text held before it goes to the sink.
constexpr size_t TEXT_CHUNK = 64 * 1024;

const char DIGITS[] = "0123456789ABCDEF";

void AppendByte(std::string& text, uint8_t value) {
  text.push_back(DIGITS[value >> 4]);
  text.push_back(DIGITS[value & 0x0F]);
}

}  // namespace

// One FlushPending adds at most 60 characters (16 for an address record, 44 for 16 data bytes)
// before the size is checked, so the spare 600 keep the text from being reallocated.
CHexRecordWriter::CHexRecordWriter(CSink sink) : m_sink(std::move(sink)) { m_text.reserve(TEXT_CHUNK + 600); }

void CHexRecordWriter::Record(uint8_t type, uint16_t offset, const uint8_t* data, int count) {
  uint8_t record[HEX_RECORD_OVERHEAD + 255];
  record[0] = static_cast<uint8_t>(count);
  record[1] = static_cast<uint8_t>(offset >> 8);
  record[2] = static_cast<uint8_t>(offset);
  record[3] = type;
  std::copy(data, data + count, record + HEX_RECORD_HEADER);
  record[HEX_RECORD_HEADER + count] = RecordChecksum(record, HEX_RECORD_HEADER + count);
  m_text.push_back(':');
  for (int k = 0; k < HEX_RECORD_OVERHEAD + count; ++k) AppendByte(m_text, record[k]);
  m_text.push_back('\n');
}

bool CHexRecordWriter::FlushText() {
  if (!m_strError.empty()) return false;
  if (m_text.empty()) return true;
  m_strError = m_sink(m_text.data(), m_text.size());
  m_text.clear();
  return m_strError.empty();
}

bool CHexRecordWriter::FlushPending() {
  if (m_nPending == 0) return true;
  const uint16_t upper = static_cast<uint16_t>(m_nPendingAddress >> 16);
  // m_bUpperKnown gives the first data record its address record even when the upper half is 0,
  // the value m_nUpper starts with.
  if (!m_bUpperKnown || upper != m_nUpper) {
    const uint8_t bases[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
    Record(REC_LINEAR, 0, bases, 2);
    m_nUpper = upper;
    m_bUpperKnown = true;
  }
  Record(REC_DATA, static_cast<uint16_t>(m_nPendingAddress), m_pending, m_nPending);
  m_nPending = 0;
  return m_text.size() < TEXT_CHUNK || FlushText();
}

bool CHexRecordWriter::Data(uint32_t address, const uint8_t* data, size_t count) {
  while (count > 0) {
    if (!m_strError.empty()) return false;
    if (m_nPending > 0 && m_nPendingAddress + static_cast<uint32_t>(m_nPending) != address && !FlushPending())
      return false;
    if (m_nPending == 0) m_nPendingAddress = address;
    // A record ends at the next 64 KiB boundary: its 16-bit offset cannot pass it.
    const uint32_t toBoundary = 0x10000 - ((m_nPendingAddress & 0xFFFF) + static_cast<uint32_t>(m_nPending));
    // At 0xFFF8 with nothing pending, toBoundary is 8, so this record stops at 8 bytes and the
    // next starts at 0x10000. The room is never 0, because a record that fills its room is flushed
    // in the same pass.
    const size_t room = std::min<size_t>(GENERATED_RECORD_DATA - m_nPending, toBoundary);
    const size_t taken = std::min(room, count);
    std::copy(data, data + taken, m_pending + m_nPending);
    m_nPending += static_cast<int>(taken);
    data += taken;
    count -= taken;
    address += static_cast<uint32_t>(taken);
    if (taken == room && !FlushPending()) return false;
  }
  return m_strError.empty();
}

bool CHexRecordWriter::Finish(bool hasEntry, uint32_t entry) {
  if (!FlushPending()) return false;
  if (hasEntry) {
    const uint8_t start[4] = {static_cast<uint8_t>(entry >> 24), static_cast<uint8_t>(entry >> 16),
                              static_cast<uint8_t>(entry >> 8), static_cast<uint8_t>(entry)};
    Record(REC_START_LINEAR, 0, start, 4);
  }
  Record(REC_EOF, 0, nullptr, 0);
  return FlushText();
}
