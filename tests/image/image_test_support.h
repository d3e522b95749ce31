#pragma once
// What the image tests share: recognisable data, the records a run hands
// out, and a placement of sent records made apart from the loader's own, as a
// board does it, so that what the board ends up with can be compared with
// the image built from the file.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "image/hex_image.h"

namespace image_test {

using Bytes = std::vector<uint8_t>;

/// Bytes 0x10, 0x11, ... : easy to recognise in the image.
inline Bytes Ramp(size_t count, uint8_t first = 0x10) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

/// Every record ReadRecord hands out after a Rewind, until it returns 0.
inline std::vector<Bytes> ReadAll(CHexImage& image) {
  std::vector<Bytes> records;
  EXPECT_TRUE(image.Rewind());
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  for (uint16_t n; (n = image.ReadRecord(buffer, 995)) != 0;) records.emplace_back(buffer, buffer + n);
  return records;
}

/// The flash window after an erase and `records` written in order, placed
/// the way a board does: 32-bit address arithmetic from the last type 02 or
/// 04 record, every other record type clearing the base, data outside the
/// window (the boot area) not placed.
inline Bytes PlaceAsABoard(const std::vector<Bytes>& records) {
  Bytes flash(FLASH_IMAGE_SIZE, 0xFF);
  uint64_t upper = 0;
  for (const Bytes& r : records) {
    const uint8_t type = r[3];
    if (type == 0x04)
      upper = static_cast<uint64_t>(r[4] << 8 | r[5]) << 16;
    else if (type == 0x02)
      upper = static_cast<uint64_t>(r[4] << 8 | r[5]) << 4;
    else if (type != 0x00)
      upper = 0;
    if (type != 0x00) continue;
    for (size_t k = 0; k < r[0]; ++k) {
      const uint64_t physical = (upper + (static_cast<uint64_t>(r[1]) << 8 | r[2]) + k) & 0x1FFFFFFF;
      const uint64_t index = physical - (FLASH_IMAGE_BASE & 0x1FFFFFFF);
      if (physical >= (FLASH_IMAGE_BASE & 0x1FFFFFFF) && index < FLASH_IMAGE_SIZE) flash[index] = r[4 + k];
    }
  }
  return flash;
}

}  // namespace image_test
