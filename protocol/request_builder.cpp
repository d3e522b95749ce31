// The command set: the body of each request.
#include "protocol/request_builder.h"

#include "protocol/commands.h"
#include "protocol/frame_codec.h"

namespace {

/// A resumed run's first request: steps over the records before
/// subset.nFirst, copying the one at subset.nBase behind the code byte.
/// Returns the records put in the body; `length` and `stuffed` grow by it.
int SkipHeldRecords(CHexImage& image, const CRecordSubset& subset, uint8_t* body, size_t* length, size_t* stuffed) {
  uint8_t record[RECORD_READ_LIMIT];
  int taken = 0;
  for (uint32_t i = 0; i < subset.nFirst; ++i) {
    const uint16_t n = image.ReadRecord(record, RECORD_READ_LIMIT);
    if (n == 0) break;
    if (static_cast<int64_t>(i) != subset.nBase) continue;
    for (uint16_t k = 0; k < n; ++k) body[*length + k] = record[k];
    *length += n;
    *stuffed += StuffedLength(record, n);
    taken = 1;
  }
  return taken;
}

/// Appends the records from `mark` behind the code byte (and the `taken`
/// records already there), moving the mark past those taken; the body's
/// length.
uint16_t BuildProgramBody(const CHexImage& image, CHexImage::CReadMark* mark, uint8_t* body, int taken = 0,
                          size_t length = 1, size_t stuffed = 1) {
  // Space check per record: the body plus its CRC must fit the body area, and
  // the frame (SOH, stuffed body, a CRC that may need both bytes escaped, EOT)
  // the transmit buffer. The code byte 3 never needs escaping.
  constexpr size_t WORST_CRC_STUFFED = 4;
  uint8_t record[RECORD_READ_LIMIT];
  for (int i = taken; i < RECORDS_PER_REQUEST; ++i) {
    CHexImage::CReadMark next = *mark;
    const uint16_t n = image.ReadAhead(&next, record, RECORD_READ_LIMIT);
    if (n == 0) break;
    const size_t recordStuffed = StuffedLength(record, n);
    // A record without room is left where it is: it starts the next request.
    if (length + n + 2 > REQUEST_BODY_SIZE || 2 + stuffed + recordStuffed + WORST_CRC_STUFFED > TX_BUFFER_SIZE) break;
    for (uint16_t k = 0; k < n; ++k) body[length + k] = record[k];
    length += n;
    stuffed += recordStuffed;
    *mark = next;
  }
  return length > 1 ? static_cast<uint16_t>(length) : 0;
}

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint16_t BuildVerifyBody(uint32_t start, uint32_t length, uint16_t crc, uint8_t* body) {
  body[0] = CMD_VERIFY;
  PutLittleEndian(body + 1, start, 4);
  PutLittleEndian(body + 5, length, 4);
  PutLittleEndian(body + 9, crc, 2);
  return 11;
}

uint16_t BuildRequestBody(uint8_t command, CHexImage& image, bool bRewind, uint8_t* body, const CRecordSubset* subset) {
  if (command < CMD_VERSION || command > CMD_RUN_APP) return 0;
  body[0] = command;
  switch (command) {
    case CMD_PROGRAM: {
      if (bRewind && !image.Rewind()) return 0;
      size_t length = 1;
      size_t stuffed = 1;
      // A resumed run's first request steps over the records the board holds.
      const int taken = bRewind && subset != nullptr && subset->bActive
                            ? SkipHeldRecords(image, *subset, body, &length, &stuffed)
                            : 0;
      CHexImage::CReadMark mark = image.Mark();
      const uint16_t bodyLength = BuildProgramBody(image, &mark, body, taken, length, stuffed);
      if (bodyLength != 0) image.Seek(mark);
      return bodyLength;
    }
    case CMD_VERIFY: {
      if (!image.IsLoaded()) return 0;
      uint32_t start = 0;
      uint32_t length = 0;
      uint16_t crc = 0;
      image.BuildImage(&start, &length, &crc);
      return BuildVerifyBody(start, length, crc, body);
    }
    default:
      return 1;  // version, erase, run application: the code alone
  }
}

uint16_t BuildNextProgramBody(const CHexImage& image, CHexImage::CReadMark* mark, uint8_t* body) {
  body[0] = CMD_PROGRAM;
  *mark = image.Mark();
  return BuildProgramBody(image, mark, body);
}
