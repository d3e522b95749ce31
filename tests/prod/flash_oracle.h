#pragma once
// Images for the production tests and the flash they must leave, as srec_cat
// (SREC_CAT_PATH) reads the same file: an oracle written apart from the loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/core/hex_writer.h"
#include "tests/support/scratch_dir.h"

/// An image of `size` pseudo-random bytes from 0x9D000000 in 16-byte
/// records (as objcopy writes them); every `blankEvery`-th 256-byte page is
/// all 0xFF when not 0.
inline std::string WriteImage(const CScratchDir& dir, const std::string& name, uint32_t size, uint32_t seed,
                              uint32_t blankEvery = 0) {
  CHexWriter writer;
  uint32_t upper = 0xFFFFFFFF;
  for (uint32_t at = 0; at < size; at += 16) {
    const uint32_t address = 0x9D000000 + at;
    if (address >> 16 != upper) {
      upper = address >> 16;
      writer.Linear(static_cast<uint16_t>(upper));
    }
    std::vector<uint8_t> data(std::min<uint32_t>(16, size - at));
    const bool blank = blankEvery != 0 && (at / 256) % blankEvery == 0;
    for (uint8_t& b : data) b = blank ? 0xFF : static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    writer.Data(static_cast<uint16_t>(address), data);
  }
  writer.End();
  const std::string path = dir.File(name);
  writer.Save(path);
  return path;
}

/// The whole flash window after programming `hex` into an erased board, as
/// srec_cat reads the file.
inline std::vector<uint8_t> OracleFlash(const CScratchDir& dir, const std::string& hex) {
  const std::string out = dir.File("oracle.bin");
  const std::string command = std::string(SREC_CAT_PATH) + " '" + hex +
                              "' -intel -crop 0x9D000000 0x9D500000 -offset -0x9D000000 -fill 0xFF 0 0x500000 -o '" +
                              out + "' -binary";
  if (std::system(command.c_str()) != 0) return {};
  return ReadBinaryFile(out);
}

inline ::testing::AssertionResult SameFlash(const std::string& dump, const std::vector<uint8_t>& oracle) {
  const std::vector<uint8_t> flash = ReadBinaryFile(dump);
  if (oracle.empty()) return ::testing::AssertionFailure() << "srec_cat gave no image";
  if (flash.size() != oracle.size())
    return ::testing::AssertionFailure() << dump << " has " << flash.size() << " bytes, expected " << oracle.size();
  const auto diff = std::mismatch(flash.begin(), flash.end(), oracle.begin());
  if (diff.first != flash.end())
    return ::testing::AssertionFailure() << dump << " differs at 0x" << std::hex << (diff.first - flash.begin());
  return ::testing::AssertionSuccess();
}
