#pragma once
// Reading an ELF file's loadable bytes: the same bytes at the same
// addresses as `objcopy -O ihex` writes from it.
#include <cstdint>
#include <istream>
#include <string>

#include "image/record_writer.h"

/// What reading a converted file came to.
struct CConversion {
  std::string strError;   ///< why it was refused; empty when it was read
  bool bComplete = true;  ///< false: the file looks cut short or unfinished
};

/// Reads the ELF file `in` of `size` bytes (32-bit little- or big-endian,
/// or 64-bit) and writes its bytes to `out`:
///  - with section headers: every allocated section with file contents (not
///    SHT_NOBITS), at its load address (the physical address of the segment
///    that holds it, plus its place in that segment), in address order;
///  - without: the file bytes of every PT_LOAD segment at its physical address.
/// The entry point, when not 0, becomes the start record. Refused, with the
/// reason: a file that is not ELF, cut (bComplete false) or malformed
/// (headers, offsets or sizes outside the file), one with no loadable
/// segment, one with no byte inside the flash window and one with data
/// elsewhere than the window or the boot area.
CConversion ReadElfImage(std::istream& in, uint64_t size, CHexRecordWriter& out);
