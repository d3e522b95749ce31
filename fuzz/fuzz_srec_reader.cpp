// Fuzzes the S-record reader with arbitrary text. A file it takes gives
// valid records (fuzz_converted.h) carrying exactly the data of its S1/S2/S3
// records, decoded independently here, in file order; it is complete
// exactly when it has a termination record. A refusal names its line,
// except for the file as a whole (no data inside the flash window).
#include "fuzz_converted.h"

namespace {

/// The data of an accepted file's data records, and whether it has a
/// termination record: every line that is not blank is 'S', a type digit and
/// digit pairs (count, address, data, checksum).
CPlacedBytes ReferenceData(const uint8_t* text, size_t size, bool* terminated) {
  CPlacedBytes placed;
  *terminated = false;
  ForEachTextLine(text, size, [&](size_t pos, size_t last) {
    FUZZ_CHECK(last - pos >= 4 && text[pos] == 'S');
    const int type = text[pos + 1] - '0';
    std::vector<uint8_t> bytes;
    for (size_t i = pos + 2; i + 1 < last; i += 2) {
      FUZZ_CHECK(HexDigitValue(text[i]) >= 0 && HexDigitValue(text[i + 1]) >= 0);
      bytes.push_back(static_cast<uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
    }
    if (type >= 7 && type <= 9) *terminated = true;
    if (type >= 1 && type <= 3) {
      const size_t addressBytes = static_cast<size_t>(type) + 1;
      uint32_t address = 0;
      for (size_t k = 0; k < addressBytes; ++k) address = address << 8 | bytes[1 + k];
      for (size_t k = 1 + addressBytes; k + 1 < bytes.size(); ++k)
        placed.emplace_back(address + static_cast<uint32_t>(k - 1 - addressBytes), bytes[k]);
    }
  });
  return placed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPlacedBytes placed;
  const CConversion result = ConvertAndCheck(data, size, ImageFormat::SREC, &placed);
  if (!result.strError.empty()) {
    FUZZ_CHECK(result.strError.rfind("line ", 0) == 0 || result.strError.rfind("no data inside", 0) == 0);
    return 0;
  }
  bool terminated = false;
  FUZZ_CHECK(ReferenceData(data, size, &terminated) == placed);
  FUZZ_CHECK(result.bComplete == terminated);
  return 0;
}
