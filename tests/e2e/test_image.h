#pragma once
// HEX images for the end-to-end tests and the check of a board's dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/hex_image.h"
#include "tests/core/hex_writer.h"
#include "tests/support/board_sim.h"

/// A HEX file of `size` pseudo-random bytes at physical 0x1D000000 + offset
/// (the board's alias of 0x9D000000) in `recordSize`-byte records, and the
/// whole flash expected after programming it into an erased board.
struct CTestImage {
  std::string strPath;
  std::vector<uint8_t> expectedFlash;
};

inline CTestImage MakeImage(const CScratchDir& dir, uint32_t size, uint32_t recordSize, uint32_t offset = 0) {
  CTestImage image{dir.File("image.hex"), std::vector<uint8_t>(FLASH_IMAGE_SIZE, 0xFF)};
  CHexWriter writer;
  uint32_t seed = 12345;
  uint32_t upper = 0xFFFFFFFF;
  for (uint32_t at = offset; at < offset + size; at += recordSize) {
    const uint32_t address = 0x1D000000 + at;
    if (address >> 16 != upper) {
      upper = address >> 16;
      writer.Linear(static_cast<uint16_t>(upper));
    }
    std::vector<uint8_t> data(std::min(recordSize, offset + size - at));
    for (uint8_t& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    std::copy(data.begin(), data.end(), image.expectedFlash.begin() + at);
    writer.Data(static_cast<uint16_t>(address), data);
  }
  writer.End();
  writer.Save(image.strPath);
  return image;
}

/// Compares the board's dump with the expected flash, naming the first difference.
inline ::testing::AssertionResult FlashMatches(const std::string& dumpPath, const std::vector<uint8_t>& expected) {
  const std::vector<uint8_t> dump = ReadBinaryFile(dumpPath);
  if (dump.size() != expected.size())
    return ::testing::AssertionFailure() << "dump has " << dump.size() << " bytes, expected " << expected.size();
  const auto diff = std::mismatch(dump.begin(), dump.end(), expected.begin());
  if (diff.first != dump.end())
    return ::testing::AssertionFailure() << "first difference at flash offset 0x" << std::hex
                                         << (diff.first - dump.begin()) << ": got 0x" << int{*diff.first}
                                         << ", expected 0x" << int{*diff.second};
  return ::testing::AssertionSuccess();
}
