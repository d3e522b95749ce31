#pragma once
// What every converted file must give, whatever its input: the records
// that the ELF, S-record and binary readers make, checked as the board and
// the HEX store take them.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "image/hex_image.h"
#include "image/hex_record.h"
#include "image/image_reader.h"
#include "image/image_window.h"

/// The data bytes of the records, in record order, with their addresses.
using CPlacedBytes = std::vector<std::pair<uint32_t, uint8_t>>;

/// Converts `size` bytes as `format` and checks the records it wrote: whole
/// lines of valid records (checksums right); data records of 1 to 16 bytes
/// that never cross 64 KiB, each under an extended linear address record;
/// the end record last, once, with at most a start record before it; on
/// success no byte outside the flash window and the boot area, and some
/// inside the window. Returns the conversion; `placed` gets the data.
inline CConversion ConvertAndCheck(const uint8_t* data, size_t size, ImageFormat format, CPlacedBytes* placed) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::string text;
  CImageInput options;
  const CConversion result = ConvertImage(in, size, format, options, [&text](const char* piece, size_t length) {
    FUZZ_CHECK(length > 0 && piece[length - 1] == '\n');
    text.append(piece, length);
    return std::string();
  });
  FUZZ_CHECK(result.strError.empty() || result.strError.size() < 400);
  if (!result.strError.empty()) return result;

  const auto records = ReferenceRecords(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  FUZZ_CHECK(!records.empty());
  bool haveUpper = false, inside = false;
  uint32_t upper = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    FUZZ_CHECK(r.size() >= 5 && r.size() == r[0] + 5u);
    FUZZ_CHECK(RecordChecksum(r.data(), static_cast<int>(r.size()) - 1) == r.back());
    switch (r[3]) {
      case REC_LINEAR:
        FUZZ_CHECK(r[0] == 2 && r[1] == 0 && r[2] == 0);
        upper = static_cast<uint32_t>(r[4] << 8 | r[5]) << 16;
        haveUpper = true;
        break;
      case REC_DATA: {
        FUZZ_CHECK(haveUpper);
        FUZZ_CHECK(r[0] >= 1 && r[0] <= GENERATED_RECORD_DATA);
        const uint32_t offset = static_cast<uint32_t>(r[1] << 8 | r[2]);
        FUZZ_CHECK(offset + r[0] <= 0x10000);
        const WindowPlace place = PlaceOf(upper + offset, r[0]);
        FUZZ_CHECK(place != WindowPlace::OUTSIDE);
        inside = inside || place == WindowPlace::INSIDE;
        for (uint32_t k = 0; k < r[0]; ++k) placed->emplace_back(upper + offset + k, r[4 + k]);
        break;
      }
      case REC_START_LINEAR:
        FUZZ_CHECK(r[0] == 4 && i + 2 == records.size());
        break;
      case REC_EOF:
        FUZZ_CHECK(r[0] == 0 && i + 1 == records.size());
        break;
      default:
        FUZZ_CHECK(false);
    }
  }
  FUZZ_CHECK(records.back()[3] == REC_EOF);
  FUZZ_CHECK(inside);
  return result;
}
