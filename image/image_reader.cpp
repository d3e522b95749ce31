/*
 * Turns a non-HEX firmware file into Intel HEX records by choosing a reader for its format and
 * giving it one record writer bound to the caller's sink. ELF and S-record input goes to their own
 * readers, while a raw binary is checked against the flash window and copied here in chunks.
 * Failures come back as text in the result's strError.
 */
#include "image/image_reader.h"

#include <algorithm>
#include <vector>

#include "image/hex_image.h"
#include "image/hex_record.h"
#include "image/image_window.h"
#include "image/srec_reader.h"

// Messages begin with std::string("..."): GCC 12 (mingw-w64) warns falsely
// (-Wrestrict) on a literal + a temporary string.

namespace {

constexpr size_t BIN_READ_CHUNK = 64 * 1024;

CConversion ReadBinary(std::istream& in, uint64_t size, const CImageInput& input, CHexRecordWriter& out) {
  CConversion result;
  const uint32_t address = input.bAddressGiven ? input.nAddress : FLASH_IMAGE_BASE;
  const uint64_t windowEnd = static_cast<uint64_t>(FLASH_IMAGE_BASE) + FLASH_IMAGE_SIZE;
  const uint64_t seen = address | ADDRESS_ALIAS_BIT;
  // Bytes from the address to the window's end, with 0 meaning outside: 0x1D4FFF00 is seen as
  // 0x9D4FFF00, which leaves 0x9D500000 - 0x9D4FFF00 = 0x100 bytes.
  const uint64_t room = seen >= FLASH_IMAGE_BASE && seen < windowEnd ? windowEnd - seen : 0;
  if (room == 0) {
    result.strError =
        std::string("the address ") + Hex32Text(address) + std::string(" lies outside ") + FlashWindowText();
    return result;
  }
  if (size == 0) {
    result.strError = "the file is empty: no data to place";
    return result;
  }
  // Checked before anything is read, so an oversized file writes no data; it also keeps `done`
  // below 5 MiB, so the 32-bit cast in the loop loses nothing.
  if (size > room) {
    result.strError = std::string("the binary (") + std::to_string(size) + std::string(" bytes) is larger than ") +
                      FlashWindowText() + " from " + Hex32Text(address) + std::string(" (") + std::to_string(room) +
                      " bytes)";
    return result;
  }
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(size, BIN_READ_CHUNK)));
  uint64_t done = 0;
  while (done < size) {
    // Asks for no more than what remains: 70000 bytes are read as 65536 and then 4464.
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - done)));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) {
      result.strError = "the file shrank while it was read";
      result.bComplete = false;
      return result;
    }
    // The writer gets the address as it was given, without the alias bit that the range check
    // added.
    if (!out.Data(address + static_cast<uint32_t>(done), reinterpret_cast<const uint8_t*>(chunk.data()), got)) {
      result.strError = out.Error();
      return result;
    }
    done += got;
  }
  if (in.bad()) {
    result.strError = "cannot read the file";
    return result;
  }
  // The loop stops after exactly `size` bytes, so one more readable byte means the file is longer
  // than the size passed in.
  if (in.peek() != std::char_traits<char>::eof()) {
    result.strError = "the file grew while it was read";
    result.bComplete = false;
    return result;
  }
  if (!out.Finish(false, 0)) result.strError = out.Error();
  return result;
}

}  // namespace

CConversion ConvertImage(std::istream& in, uint64_t size, ImageFormat format, const CImageInput& input,
                         const CHexRecordWriter::CSink& sink) {
  CHexRecordWriter out(sink);
  switch (format) {
    case ImageFormat::ELF:
      return ReadElfImage(in, size, out);
    case ImageFormat::SREC:
      return ReadSrecImage(in, out);
    case ImageFormat::BIN:
      return ReadBinary(in, size, input, out);
    // HEX and AUTO have no reader here and end in the error below.
    default:
      break;
  }
  CConversion result;
  result.strError = std::string("no reader for the format ") + ImageFormatName(format);
  return result;
}
