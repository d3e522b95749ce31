#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// The board's program flash: 5 MiB at 0x9D000000. The CPU reaches the same
// bytes through three address windows that differ only in the top three bits
// (0x1D000000 physical, 0x9D000000 cached, 0xBD000000 uncached), so every
// address is reduced to its low 29 bits before it is looked up.

constexpr uint32_t FLASH_BASE = 0x9D000000;      ///< the address dumps and images start at
constexpr uint32_t FLASH_SIZE = 0x500000;        ///< 5 MiB
constexpr uint32_t PHYSICAL_MASK = 0x1FFFFFFF;   ///< drops the window bits
constexpr uint32_t FLASH_PHYSICAL = 0x1D000000;  ///< physical start of the flash
constexpr uint32_t BOOT_PHYSICAL = 0x1FC00000;   ///< physical start of the boot area
constexpr uint8_t ERASED_BYTE = 0xFF;

/// What an address names on the board.
enum class EAddressKind {
  FLASH,    ///< a byte of the flash model
  BOOT,     ///< the boot area: the bootloader never writes over itself
  NOTHING,  ///< no memory the bootloader programs
};

/// Which kind of memory `address` (any window) names; for FLASH, `*pIndex`
/// (when given) receives the byte's offset from FLASH_BASE.
EAddressKind ClassifyAddress(uint32_t address, uint32_t* pIndex = nullptr);

/// The flash contents with NOR semantics: erasing sets every bit, programming
/// can only clear bits (the stored byte becomes old AND new). After an erase a
/// program is therefore a plain write; programming a byte twice without an
/// erase in between leaves the AND of both values, as on the real part.
class CFlashModel {
 public:
  CFlashModel();

  /// Every byte back to 0xFF.
  void Erase();
  /// Programs one byte at `address` (any window); returns what the address
  /// names. Only FLASH addresses change anything.
  EAddressKind Program(uint32_t address, uint8_t value);
  /// The byte at `address` (any window); 0xFF for anything outside the flash.
  uint8_t Read(uint32_t address) const;
  /// Inverts every bit of the byte at `address`, bypassing the NOR rule (a
  /// fault injected for tests). False when the address is not in the flash.
  bool Corrupt(uint32_t address);
  /// CRC-16/XMODEM over the bytes at [start, start + length) as Read sees
  /// them; addresses wrap at 2^32.
  uint16_t Crc(uint32_t start, uint32_t length) const;

  /// The FLASH_SIZE bytes from FLASH_BASE on.
  const uint8_t* Data() const { return m_pBytes.get(); }
  /// Writes Data() to `path`; false (errno set) when that fails.
  bool Dump(const char* path) const;

 private:
  std::unique_ptr<uint8_t[]> m_pBytes;
};
