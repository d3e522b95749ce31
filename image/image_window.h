#pragma once
// Where the data of a converted file may go: the checks that the ELF,
// S-record and binary readers make before their data becomes records.
#include <cstdint>
#include <string>

/// Where one piece of data lies, seen as the records made from it are.
enum class WindowPlace {
  INSIDE,   ///< wholly inside the flash window
  ABOVE,    ///< at or above the boot area: kept or dropped as for a HEX file
  OUTSIDE,  ///< elsewhere, or running past the window's end
};

/// Where `count` bytes at `address` lie; `address` is 64-bit so that a
/// 64-bit ELF address that does not fit 32 bits is OUTSIDE (sign-extended
/// 32-bit addresses, as 64-bit MIPS files have them, are taken as 32-bit).
WindowPlace PlaceOf(uint64_t address, uint64_t count);
/// The 32 bits that the records carry for `address` (see PlaceOf).
uint32_t RecordAddress(uint64_t address);

/// "0x9D000000".
std::string Hex32Text(uint32_t value);
/// "the flash window 0x9D000000..0x9D4FFFFF".
std::string FlashWindowText();
