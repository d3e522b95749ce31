// CRC-16/XMODEM: the frames' check and the image's fingerprint.
#include "crc/crc16.h"

#include <array>

namespace {

// 256-entry table of CRC-16/XMODEM: entry i is the CRC register after
// shifting byte i through it. Two nibble lookups per byte give the same result.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}

// Slicing-by-8: table k holds the CRC of byte i followed by k zero bytes, so
// eight input bytes are folded in with eight independent lookups.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeSlicedTables() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = MakeCrcTable();
  for (int k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}

constexpr auto kCrcTables = MakeSlicedTables();

}  // namespace

uint16_t UpdateCrc16(uint16_t crc, const uint8_t* data, uint32_t length) {
  const auto& t = kCrcTables;
  while (length >= 8) {
    const uint8_t b0 = static_cast<uint8_t>(data[0] ^ (crc >> 8));
    const uint8_t b1 = static_cast<uint8_t>(data[1] ^ (crc & 0xFF));
    crc = static_cast<uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
                                t[1][data[6]] ^ t[0][data[7]]);
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *data++]);
  return crc;
}

uint16_t ComputeCrc16(const uint8_t* data, uint32_t length) { return length == 0 ? 0 : UpdateCrc16(0, data, length); }
