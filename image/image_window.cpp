#include "image/image_window.h"

#include <cstdio>

#include "image/hex_image.h"
#include "image/hex_record.h"

namespace {

/// True for an address that is 32-bit or a 32-bit one sign-extended to 64.
bool Fits32(uint64_t address) { return address <= 0xFFFFFFFFull || address >= 0xFFFFFFFF80000000ull; }

}  // namespace

uint32_t RecordAddress(uint64_t address) { return static_cast<uint32_t>(address); }

WindowPlace PlaceOf(uint64_t address, uint64_t count) {
  if (!Fits32(address)) return WindowPlace::OUTSIDE;
  const uint64_t low = RecordAddress(address);
  if (count > 0x100000000ull - low) return WindowPlace::OUTSIDE;
  // 0x1D000000 and 0x9D000000 name the same byte, as in a HEX file.
  const uint64_t seen = low | ADDRESS_ALIAS_BIT;
  if (seen >= HEX_SKIP_FROM) return WindowPlace::ABOVE;
  const uint64_t end = static_cast<uint64_t>(FLASH_IMAGE_BASE) + FLASH_IMAGE_SIZE;
  if (seen >= FLASH_IMAGE_BASE && seen + count <= end) return WindowPlace::INSIDE;
  return WindowPlace::OUTSIDE;
}

std::string Hex32Text(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string FlashWindowText() {
  return std::string("the flash window ") + Hex32Text(FLASH_IMAGE_BASE) + std::string("..") +
         Hex32Text(FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE - 1);
}
