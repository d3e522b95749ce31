#pragma once
// The fields of one decoded Intel HEX record and the address bases a scan
// of the records in file order carries; shared by the reader and the
// record shaping, inside image/.
#include <cstdint>

/// A decoded record: count, address (high byte first), type, data, checksum.
constexpr int HEX_RECORD_OVERHEAD = 5;
/// Bytes before the data: count, address (2), type.
constexpr int HEX_RECORD_HEADER = 4;

constexpr uint8_t REC_DATA = 0x00;
constexpr uint8_t REC_EOF = 0x01;
constexpr uint8_t REC_SEGMENT = 0x02;
constexpr uint8_t REC_START_SEGMENT = 0x03;
constexpr uint8_t REC_LINEAR = 0x04;
constexpr uint8_t REC_START_LINEAR = 0x05;

/// The top address bit: 0x1D000000 and 0x9D000000 name the same flash byte.
constexpr uint32_t ADDRESS_ALIAS_BIT = 0x80000000;

/// Address bases while scanning the records in file order.
struct CAddressBases {
  uint32_t m_nLinear = 0;
  uint32_t m_nSegment = 0;

  /// Applies a non-data record of `type` whose data bytes are `data`.
  void Apply(uint8_t type, const uint8_t* data) {
    switch (type) {
      case REC_SEGMENT:
        m_nSegment = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << 4;
        m_nLinear = 0;
        break;
      case REC_LINEAR:
        m_nLinear = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << 16;
        m_nSegment = 0;
        break;
      default:
        // End of file and the start-address records clear both bases; the
        // scan goes on, so data after an end-of-file record is still placed.
        m_nLinear = 0;
        m_nSegment = 0;
        break;
    }
  }
  /// Target address of a data record at `offset`, with 0x1D… and 0x9D… naming the same byte.
  uint32_t DataAddress(uint32_t offset) const { return (m_nLinear + m_nSegment + offset) | ADDRESS_ALIAS_BIT; }
};

/// The checksum byte that makes the `length` bytes before it sum to zero.
inline uint8_t RecordChecksum(const uint8_t* record, int length) {
  uint8_t sum = 0;
  for (int k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + record[k]);
  return static_cast<uint8_t>(-sum);
}
