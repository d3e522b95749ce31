// Fuzzes the ELF reader with arbitrary files (seeds: the MIPS32 firmware as
// 32-bit little- and big-endian and as 64-bit ELF). Whatever the headers
// say, the reader reads only inside the file, and a file it takes gives
// valid records (fuzz_converted.h) whose data are bytes of the file, the same
// on a second reading; a refusal always says why.
#include "fuzz_converted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPlacedBytes placed;
  const CConversion first = ConvertAndCheck(data, size, ImageFormat::ELF, &placed);
  if (!first.strError.empty()) {
    FUZZ_CHECK(first.strError.find("ELF") != std::string::npos || first.strError.find("window") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(first.bComplete);
  // Every byte written is a byte of the file: at least one of its values is there.
  bool seen[256] = {};
  for (size_t i = 0; i < size; ++i) seen[data[i]] = true;
  for (const auto& [address, value] : placed) FUZZ_CHECK(seen[value]);
  CPlacedBytes again;
  const CConversion second = ConvertAndCheck(data, size, ImageFormat::ELF, &again);
  FUZZ_CHECK(second.strError.empty() && again == placed);
  return 0;
}
