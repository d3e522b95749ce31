#pragma once
// Reading Motorola S-records: S0 header, S1/S2/S3 data with 16-, 24- and
// 32-bit addresses, S5/S6 record counts, S7/S8/S9 termination with the
// entry point.
#include <cstdint>
#include <istream>

#include "image/elf_reader.h"
#include "image/record_writer.h"

/// Reads the S-record file `in` and writes its data to `out` in file order.
/// Every line is checked (digits, byte count, checksum, a count record
/// against the data records before it); a refusal names the line. A
/// termination record's address, when not 0, becomes the start record; a
/// file without one is read all the same but is not complete (bComplete
/// false). Data after the termination record, data outside the flash window
/// and the boot area, and a file with no byte inside the window are refused.
CConversion ReadSrecImage(std::istream& in, CHexRecordWriter& out);
