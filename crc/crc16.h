#pragma once
#include <cstdint>

/// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR) of
/// `length` bytes; 0 for no bytes (`data` is then not read). It protects
/// every frame and fingerprints the flash image for the verify step.
uint16_t ComputeCrc16(const uint8_t* data, uint32_t length);

/// Continues a CRC-16/XMODEM over more bytes: ComputeCrc16 is UpdateCrc16(0, ...).
uint16_t UpdateCrc16(uint16_t crc, const uint8_t* data, uint32_t length);
