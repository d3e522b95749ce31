#pragma once
// A firmware file of any format read into Intel HEX records: what a load
// of an ELF, S-record or raw binary file hands to the HEX store.
#include <cstdint>
#include <istream>
#include <string>

#include "image/elf_reader.h"
#include "image/image_format.h"
#include "image/record_writer.h"

/// Reads `in` (`size` bytes, a file of `format`: ELF, SREC or BIN) and
/// writes the text of its records to `sink`. A raw binary is placed at
/// input.nAddress when given, else at the start of the flash window; one
/// that does not fit the window from there is refused.
CConversion ConvertImage(std::istream& in, uint64_t size, ImageFormat format, const CImageInput& input,
                         const CHexRecordWriter::CSink& sink);
