#pragma once
#include <cstdint>

#include "image/hex_image.h"

/// Builds the body of a request for `command` at `body` (REQUEST_BODY_SIZE
/// bytes, room for the CRC behind it included): the code, then for program
/// the next records of `image` (from its first when `bRewind`) and for
/// verify the image's start, length and CRC, all low byte first. Returns the
/// body's length, or 0 when nothing can be built: an unknown code, no file,
/// or no record left (the normal end of a programming run).
///
/// A program request takes as many of its eleven records as fit both the
/// body area and, with every byte that needs it escaped, the transmit
/// buffer; a record without room is stepped back over and starts the next
/// request.
///
/// `subset`, when active, makes a program request that rewinds step over the
/// records the board holds already (a resumed run): it carries the record
/// `nBase` first (the extended address those records left in force), then
/// the records from `nFirst` on.
struct CRecordSubset {
  bool bActive = false;
  uint32_t nFirst = 0;  ///< the first record to send
  int64_t nBase = -1;   ///< a record before nFirst to send first; -1 for none
};
uint16_t BuildRequestBody(uint8_t command, CHexImage& image, bool bRewind, uint8_t* body,
                          const CRecordSubset* subset = nullptr);

/// Builds the body of a verify request over `length` bytes from `start`
/// that carries `crc` as the expected CRC; the body's length.
uint16_t BuildVerifyBody(uint32_t start, uint32_t length, uint16_t crc, uint8_t* body);

/// The body of the program request that follows the records handed out so
/// far, built at `body` without moving the file's place: `mark` says where
/// the file stands once the request is armed (CHexImage::Seek). 0 when no
/// record is left.
uint16_t BuildNextProgramBody(const CHexImage& image, CHexImage::CReadMark* mark, uint8_t* body);
