/*
 * Keeps the flash as one heap block that starts out erased. Program, Read, Corrupt and Crc find
 * their bytes through ClassifyAddress, so they agree on the windows and on what lies outside the
 * flash. Crc works in runs but must give the same result as reading byte by byte.
 */
#include "sim/flash_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "protocol/frame_codec.h"

EAddressKind ClassifyAddress(uint32_t address, uint32_t* pIndex) {
  // For example, 0xBD000010 becomes 0x1D000010, which is index 0x10, the same byte as 0x9D000010.
  const uint32_t physical = address & PHYSICAL_MASK;
  if (physical >= FLASH_PHYSICAL && physical < FLASH_PHYSICAL + FLASH_SIZE) {
    if (pIndex != nullptr) *pIndex = physical - FLASH_PHYSICAL;
    return EAddressKind::FLASH;
  }
  // The flash ends below 0x1D500000, so the gap up to the boot area is NOTHING, and the rest of
  // the window from 0x1FC00000 on is BOOT.
  return physical >= BOOT_PHYSICAL ? EAddressKind::BOOT : EAddressKind::NOTHING;
}

CFlashModel::CFlashModel() : m_pBytes(new uint8_t[FLASH_SIZE]) { Erase(); }

void CFlashModel::Erase() { std::memset(m_pBytes.get(), ERASED_BYTE, FLASH_SIZE); }

EAddressKind CFlashModel::Program(uint32_t address, uint8_t value) {
  uint32_t index = 0;
  const EAddressKind kind = ClassifyAddress(address, &index);
  // Programming 0x3C over 0xF0 leaves 0x30.
  if (kind == EAddressKind::FLASH) m_pBytes[index] &= value;
  return kind;
}

uint8_t CFlashModel::Read(uint32_t address) const {
  uint32_t index = 0;
  return ClassifyAddress(address, &index) == EAddressKind::FLASH ? m_pBytes[index] : ERASED_BYTE;
}

bool CFlashModel::Corrupt(uint32_t address) {
  uint32_t index = 0;
  if (ClassifyAddress(address, &index) != EAddressKind::FLASH) return false;
  m_pBytes[index] ^= 0xFF;
  return true;
}

uint16_t CFlashModel::Crc(uint32_t start, uint32_t length) const {
  static const std::array<uint8_t, 4096> ERASED_BLOCK = [] {
    std::array<uint8_t, 4096> block;
    block.fill(ERASED_BYTE);
    return block;
  }();
  // Walk the range in runs that are either inside the flash (CRC straight
  // from the model) or outside it (erased filler), so a range of megabytes
  // costs a handful of calls rather than one per byte.
  uint16_t crc = 0;
  uint64_t remaining = length;
  uint32_t address = start;
  while (remaining > 0) {
    const uint32_t physical = address & PHYSICAL_MASK;
    uint32_t index = 0;
    uint64_t run = 0;
    if (ClassifyAddress(address, &index) == EAddressKind::FLASH) {
      // A range may cross the flash end: from 0x9D4FFFF0 with length 0x20, this run covers 16
      // bytes and the next pass takes 16 erased ones.
      run = std::min<uint64_t>(remaining, FLASH_SIZE - index);
      crc = UpdateCrc16(crc, m_pBytes.get() + index, static_cast<uint32_t>(run));
    } else {
      // Up to the next flash start in this window, or the window's end.
      const uint64_t toNext =
          physical < FLASH_PHYSICAL ? FLASH_PHYSICAL - physical : uint64_t{PHYSICAL_MASK} + 1 - physical;
      run = std::min<uint64_t>({remaining, toNext, ERASED_BLOCK.size()});
      crc = UpdateCrc16(crc, ERASED_BLOCK.data(), static_cast<uint32_t>(run));
    }
    address += static_cast<uint32_t>(run);
    remaining -= run;
  }
  return crc;
}

bool CFlashModel::Dump(const char* path) const {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(m_pBytes.get(), 1, FLASH_SIZE, file) == FLASH_SIZE;
  // The close comes first in the condition so that it also happens after a short write, and
  // because buffered data may fail only then.
  return std::fclose(file) == 0 && ok;
}
