#include "image/record_shaping.h"

#include <algorithm>
#include <cstring>

#include "image/hex_image.h"

namespace {
constexpr int WORD_BITS = 64;
constexpr uint8_t ERASED_BYTE = 0xFF;
}  // namespace

CRecordShaper::CRecordShaper(const CRecordShape& shape, CSink sink) : m_shape(shape), m_sink(std::move(sink)) {
  m_shape.nMaxDataBytes = std::clamp(m_shape.nMaxDataBytes, 0, 255);
  if (m_shape.bSkipBlank) m_written.assign(FLASH_IMAGE_SIZE / WORD_BITS, 0);
}

bool CRecordShaper::Take(const uint8_t* record) {
  if (m_bFailed) return false;
  const uint8_t count = record[0];
  const uint8_t type = record[3];
  const uint16_t offset = static_cast<uint16_t>(record[1] << 8 | record[2]);
  const uint8_t* data = record + HEX_RECORD_HEADER;
  if (type != REC_DATA || count == 0) {
    if (!Flush(true)) return false;
    if (type != REC_DATA) {
      m_bases.Apply(type, data);
      // The board takes the file's own bases again from here.
      m_bShifted = false;
      if (type == REC_LINEAR || type == REC_SEGMENT)
        m_baseRecord.assign(record, record + HEX_RECORD_OVERHEAD + count);
      else
        m_baseRecord.clear();
    } else if (m_bShifted && !SendFileBases()) {
      return false;
    }
    if (!m_sink(record)) m_bFailed = true;
    return !m_bFailed;
  }
  if (m_shape.nMaxDataBytes == 0) return Emit(offset, data, count);

  const bool joins = !m_held.empty() && m_nHeldOffset + m_held.size() == offset;
  // Data held back may lie anywhere before a record that does not continue
  // it: send it first, so that the blank check below sees what it wrote.
  if (!joins && !Flush(true)) return false;
  if (m_shape.bSkipBlank && IsSkippableBlank(m_bases.DataAddress(offset), data, count)) return Flush(true);
  if (m_held.empty()) m_nHeldOffset = offset;
  m_held.insert(m_held.end(), data, data + count);
  return Flush(false);
}

bool CRecordShaper::Finish() { return !m_bFailed && Flush(true); }

bool CRecordShaper::Flush(bool all) {
  if (m_bFailed) return false;
  if (m_held.empty()) return true;
  const size_t size = m_held.size();
  const size_t limit = static_cast<size_t>(m_shape.nMaxDataBytes);
  size_t at = 0;
  while (size - at >= limit || (all && at < size)) {
    const size_t n = std::min(limit, size - at);
    if (!Emit(m_nHeldOffset + static_cast<uint32_t>(at), m_held.data() + at, static_cast<int>(n))) return false;
    at += n;
  }
  m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(at));
  m_nHeldOffset += static_cast<uint32_t>(at);
  return true;
}

bool CRecordShaper::SendFileBases() {
  uint8_t record[HEX_RECORD_OVERHEAD + 2] = {2, 0, 0, REC_LINEAR, 0, 0, 0};
  if (m_baseRecord.empty()) record[6] = RecordChecksum(record, 6);
  const uint8_t* base = m_baseRecord.empty() ? record : m_baseRecord.data();
  m_bShifted = false;
  if (!m_sink(base)) m_bFailed = true;
  return !m_bFailed;
}

bool CRecordShaper::Emit(uint32_t offset, const uint8_t* data, int count) {
  const uint32_t address = m_bases.DataAddress(offset);
  if (m_shape.bSkipBlank) {
    if (IsSkippableBlank(address, data, count)) return true;
    MarkWritten(address, count);
  }
  if (offset > 0xFFFF) {
    // A cut piece that starts in the next 64 KiB: its 16-bit offset would
    // wrap back to the start of the file's 64 KiB, so it gets an extended
    // linear address of its own (the file's bases come back before the next
    // record of the file that needs them).
    const uint32_t full = m_bases.m_nLinear + m_bases.m_nSegment + offset;
    const uint32_t upper = full >> 16;
    if (!m_bShifted || m_nShiftedUpper != upper) {
      uint8_t linear[HEX_RECORD_OVERHEAD + 2] = {
          2, 0, 0, REC_LINEAR, static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF), 0};
      linear[6] = RecordChecksum(linear, 6);
      if (!m_sink(linear)) {
        m_bFailed = true;
        return false;
      }
      m_bShifted = true;
      m_nShiftedUpper = upper;
    }
    offset = full & 0xFFFF;
  } else if (m_bShifted && !SendFileBases()) {
    return false;
  }
  uint8_t record[HEX_RECORD_OVERHEAD + 255];
  record[0] = static_cast<uint8_t>(count);
  record[1] = static_cast<uint8_t>(offset >> 8);
  record[2] = static_cast<uint8_t>(offset & 0xFF);
  record[3] = REC_DATA;
  std::memcpy(record + HEX_RECORD_HEADER, data, static_cast<size_t>(count));
  record[HEX_RECORD_HEADER + count] = RecordChecksum(record, HEX_RECORD_HEADER + count);
  if (!m_sink(record)) m_bFailed = true;
  return !m_bFailed;
}

bool CRecordShaper::IsSkippableBlank(uint32_t address, const uint8_t* data, int count) const {
  if (!std::all_of(data, data + count, [](uint8_t b) { return b == ERASED_BYTE; })) return false;
  // Outside the window nothing is known: send it as it is.
  if (address < FLASH_IMAGE_BASE || address - FLASH_IMAGE_BASE > FLASH_IMAGE_SIZE - static_cast<uint32_t>(count))
    return false;
  const uint32_t first = address - FLASH_IMAGE_BASE;
  for (uint32_t i = first; i < first + static_cast<uint32_t>(count); ++i)
    if ((m_written[i / WORD_BITS] >> (i % WORD_BITS) & 1) != 0) return false;
  return true;
}

void CRecordShaper::MarkWritten(uint32_t address, int count) {
  if (address < FLASH_IMAGE_BASE || address - FLASH_IMAGE_BASE > FLASH_IMAGE_SIZE - static_cast<uint32_t>(count))
    return;
  const uint32_t first = address - FLASH_IMAGE_BASE;
  for (uint32_t i = first; i < first + static_cast<uint32_t>(count); ++i)
    m_written[i / WORD_BITS] |= uint64_t{1} << (i % WORD_BITS);
}
