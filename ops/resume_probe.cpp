/*
 * Collects the records of a run, then binary-searches how many of them the flash holds by
 * comparing CRCs. AddRecord must have seen every record before Begin, which plans the first
 * verify. From then on the caller alternates Next and Take: each Take narrows the search or checks
 * off a verify of the rest, and Advance either leaves the next range in m_next or lets Decide
 * settle the finding.
 */
#include "ops/resume_probe.h"

#include <algorithm>

#include "crc/crc16.h"
#include "image/hex_image.h"

namespace {
constexpr uint32_t FLASH_IMAGE_END = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE;
constexpr uint32_t DownTo4(uint32_t value) { return value & ~3u; }
constexpr uint32_t UpTo4(uint64_t value) { return static_cast<uint32_t>((value + 3) & ~uint64_t{3}); }
}  // namespace

void CResumeProbe::AddRecord(const uint8_t* record) {
  const uint8_t count = record[0];
  const uint8_t type = record[3];
  const uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
  // Every record takes an index, even one that is empty or ignored below, so that held counts stay
  // positions in sending order.
  const uint32_t index = m_nRecords++;
  if (type != REC_DATA) {
    m_bases.Apply(type, record + HEX_RECORD_HEADER);
    if (type == REC_SEGMENT || type == REC_LINEAR) m_baseRecords.push_back(index);
    return;
  }
  if (count == 0) return;
  m_nDataBytes += count;
  const uint32_t address = m_bases.DataAddress(offset);
  if (address >= HEX_SKIP_FROM) {
    // Sent, but never placed in the image: no verify can tell whether it arrived.
    m_nLastBootRecord = index;
    return;
  }
  if (address < FLASH_IMAGE_BASE || address >= FLASH_IMAGE_END) return;  // the load refuses those
  if (!m_imaged.empty() && m_strUnsound.empty()) {
    // After 16 bytes at offset 0x100, a record at 0xF0 is out of order, one at 0x108 overlaps, and
    // one at 0x110 passes. Only the first reason is kept.
    if (address < m_nPreviousStart)
      m_strUnsound = "its data records are not in ascending address order";
    else if (address < m_imaged.back().nEnd)
      m_strUnsound = "its records overlap";
  }
  m_nPreviousStart = address;
  m_imaged.push_back(CImaged{index, std::min(address + count, FLASH_IMAGE_END), m_nDataBytes});
}

void CResumeProbe::Begin(const uint8_t* flash, uint32_t start, uint32_t length) {
  m_nStart = std::max(DownTo4(start), FLASH_IMAGE_BASE);
  // The image's own range may end up to 3 bytes past a multiple of 4, and
  // past the window: these verifies keep to whole words inside it.
  m_nEnd = std::min(UpTo4(uint64_t{start} + length), FLASH_IMAGE_END);
  // A range wholly below the window becomes empty here; otherwise the unsigned lengths would wrap.
  if (m_nEnd < m_nStart) m_nEnd = m_nStart;
  m_image.assign(flash + (m_nStart - FLASH_IMAGE_BASE), flash + (m_nEnd - FLASH_IMAGE_BASE));
  m_nLow = 0;
  // One past the last count, so that holding all records is itself tested: with 3 records the
  // search asks about 2, then about 1 or 3.
  m_nHigh = static_cast<uint32_t>(m_imaged.size()) + 1;
  m_rest.clear();
  m_bRestFailed = false;
  m_bInRest = false;
  m_finding = ResumeFinding::PROBING;
  m_nVerifies = 0;
  m_nHeld = 0;
  m_nHeldBytes = 0;
  Advance();
}

// Sound records have ascending ends, so boundaries never fall as k grows, which the binary search
// relies on. An end at offset 0x1A gives 0x18; the two bytes cut off are left to the verifies of
// the rest.
uint32_t CResumeProbe::BoundaryOf(uint32_t k) const {
  if (k == 0) return m_nStart;
  return std::clamp(DownTo4(m_imaged[k - 1].nEnd), m_nStart, m_nEnd);
}

uint16_t CResumeProbe::ImageCrc(uint32_t from, uint32_t to, uint32_t erasedFrom) const {
  // The flash as it would be after the records held: the image up to
  // `erasedFrom`, erased behind it.
  const uint32_t dataEnd = std::clamp(erasedFrom, from, to);
  uint16_t crc = ComputeCrc16(m_image.data() + (from - m_nStart), dataEnd - from);
  static const uint8_t ERASED[256] = {
#define FF8 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define FF64 FF8, FF8, FF8, FF8, FF8, FF8, FF8, FF8
      FF64, FF64, FF64, FF64
#undef FF64
#undef FF8
  };
  for (uint32_t left = to - dataEnd; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, sizeof ERASED);
    crc = UpdateCrc16(crc, ERASED, n);
    left -= n;
  }
  return crc;
}

void CResumeProbe::Advance() {
  if (!m_bInRest) {
    while (m_nHigh - m_nLow > 1) {
      const uint32_t mid = m_nLow + (m_nHigh - m_nLow) / 2;
      const uint32_t boundary = BoundaryOf(mid);
      // The same range as one known to agree: the same answer.
      if (boundary == BoundaryOf(m_nLow)) {
        // No verify is spent here, and none is ever empty, since count 0 already stands for the
        // empty range.
        m_nLow = mid;
        continue;
      }
      m_nMid = mid;
      m_next = CVerifyRange{m_nStart, boundary - m_nStart, ImageCrc(m_nStart, boundary, boundary)};
      return;
    }
    PlanRest();
    m_bInRest = true;
  }
  if (m_rest.empty() || m_bRestFailed) {
    Decide();
    return;
  }
  m_next = m_rest.front();
}

void CResumeProbe::PlanRest() {
  const uint32_t from = BoundaryOf(m_nLow);
  // The exact end, not the rounded one: the held record's last 1 to 3 bytes may lie behind `from`
  // and must be expected as data, not as 0xFF.
  const uint32_t erasedFrom = m_nLow == 0 ? m_nStart : m_imaged[m_nLow - 1].nEnd;
  const uint32_t length = m_nEnd - from;
  // From 8 bytes on both halves are non-empty words: 12 bytes split into 4 and 8.
  if (length >= 8) {
    const uint32_t middle = from + DownTo4(length / 2);
    m_rest.push_back(CVerifyRange{from, middle - from, ImageCrc(from, middle, erasedFrom)});
    m_rest.push_back(CVerifyRange{middle, m_nEnd - middle, ImageCrc(middle, m_nEnd, erasedFrom)});
  } else if (length > 0) {
    m_rest.push_back(CVerifyRange{from, length, ImageCrc(from, m_nEnd, erasedFrom)});
  }
}

bool CResumeProbe::Next(CVerifyRange* range) const {
  if (m_finding != ResumeFinding::PROBING) return false;
  *range = m_next;
  return true;
}

void CResumeProbe::Take(uint16_t boardCrc) {
  if (m_finding != ResumeFinding::PROBING) return;
  ++m_nVerifies;
  if (!m_bInRest) {
    if (boardCrc == m_next.nCrc)
      m_nLow = m_nMid;
    else
      m_nHigh = m_nMid;
  } else {
    if (boardCrc != m_rest.front().nCrc) m_bRestFailed = true;
    m_rest.erase(m_rest.begin());
  }
  Advance();
}

void CResumeProbe::Decide() {
  const uint32_t imaged = static_cast<uint32_t>(m_imaged.size());
  if (m_bRestFailed) {
    m_finding = ResumeFinding::FOREIGN;
  } else if (m_nLow == imaged) {
    m_nHeld = m_nRecords;
    const bool bootAfter = !m_imaged.empty() && m_nLastBootRecord > static_cast<int64_t>(m_imaged.back().nIndex);
    m_finding = bootAfter ? ResumeFinding::BOOT_UNKNOWN : ResumeFinding::HOLDS_ALL;
  } else {
    // Index plus one also counts the address records before it: with an 04 record at index 0 and
    // one held data record at index 1, the run goes on at index 2.
    m_nHeld = m_nLow == 0 ? 0 : m_imaged[m_nLow - 1].nIndex + 1;
    m_nHeldBytes = m_nLow == 0 ? 0 : m_imaged[m_nLow - 1].nBytesThrough;
    m_finding = ResumeFinding::RESUMABLE;
  }
}

int64_t CResumeProbe::BaseRecord() const {
  // Finds the first base record at or behind the held count; the one before it is still in force.
  // With bases at 0 and 40, holding 40 records gives 0, as the run sends record 40 itself; holding
  // 41 gives 40.
  const auto after = std::lower_bound(m_baseRecords.begin(), m_baseRecords.end(), m_nHeld);
  return after == m_baseRecords.begin() ? -1 : static_cast<int64_t>(*(after - 1));
}
