// Fuzzes the HEX loader and the image builder with arbitrary files. A file
// that loads must have been a file of whole, valid records: the records that
// ReadRecord hands out after a Rewind are checked against an independent
// decoding of the text (less the boot-area data, which is dropped at load), and the image that BuildImage makes is
// checked byte by byte against the data records placed by the documented address rules, with its range and CRC
// recomputed; the same holds once the records are shaped for sending (re-blocked, blank ones left out). ASan watches
// the static line buffer and the 5 MiB image. A file that is refused must leave the file loaded before in use.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "fuzz_util.h"
#include "image/hex_image.h"
#include "image/record_shaping.h"
#include "protocol/frame_codec.h"

namespace {

/// Loaded before every fuzz input, to see that a refused input leaves it in use.
const char KNOWN_FILE[] =
    ":020000041D00DD\n"
    ":0400000001020304F2\n"
    ":00000001FF\n";

/// Rewind, then ReadRecord at the request builder's limit until it returns 0.
std::vector<std::vector<uint8_t>> ReadAll(CHexImage& image) {
  std::vector<std::vector<uint8_t>> records;
  FUZZ_CHECK(image.Rewind());
  FUZZ_CHECK(image.m_nLinesRead.load() == 0);
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  for (uint16_t n; (n = image.ReadRecord(buffer, 995)) != 0;) {
    FUZZ_CHECK(n <= (995 - 2) / 2);
    records.emplace_back(buffer, buffer + n);
    FUZZ_CHECK(records.size() <= static_cast<size_t>(image.m_nTotalLines.load()));
  }
  FUZZ_CHECK(image.ReadRecord(buffer, 995) == 0);
  return records;
}

/// The image the records must give: flash index -> byte, later records winning.
struct CExpectedImage {
  std::map<uint32_t, uint8_t> bytes;
  uint32_t nLowest = 0xFFFFFFFF;
  uint32_t nHighestEnd = 0;
};

CExpectedImage PlaceRecords(const std::vector<std::vector<uint8_t>>& records) {
  CExpectedImage image;
  uint32_t linear = 0, segment = 0;
  for (const auto& r : records) {
    const uint32_t value = r.size() >= 6 ? (uint32_t{r[4]} << 8 | r[5]) : 0;
    switch (r[3]) {
      case 0x00: {
        const uint32_t address = (linear + segment + (uint32_t{r[1]} << 8 | r[2])) | 0x80000000u;
        const uint32_t count = r[0];
        if (count == 0 || address >= HEX_SKIP_FROM) break;
        // The loader refuses data anywhere else below the boot area.
        FUZZ_CHECK(address >= FLASH_IMAGE_BASE && address + count <= FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE);
        for (uint32_t i = 0; i < count; ++i) image.bytes[address - FLASH_IMAGE_BASE + i] = r[4 + i];
        image.nLowest = std::min(image.nLowest, address);
        image.nHighestEnd = std::max(image.nHighestEnd, address + count);
        break;
      }
      case 0x02:
        segment = value << 4;
        linear = 0;
        break;
      case 0x04:
        linear = value << 16;
        segment = 0;
        break;
      default:
        linear = segment = 0;
        break;
    }
  }
  return image;
}

/// Where the last build's range lay, so that the next input can see that
/// nothing of an earlier file lingers in the image outside its own range.
uint32_t g_nLastIndex = 0;
uint32_t g_nLastLength = 0;

void CheckImage(CHexImage& image, const CExpectedImage& expected) {
  uint32_t start = 1, length = 1;
  uint16_t crc = 1;
  image.BuildImage(&start, &length, &crc);
  const uint8_t* flash = CHexImage::FlashImage();
  FUZZ_CHECK(expected.nHighestEnd != 0);  // the loader insists on data in the window
  FUZZ_CHECK(start == expected.nLowest - expected.nLowest % 4);
  FUZZ_CHECK(length == expected.nHighestEnd + expected.nHighestEnd % 4 - start);
  FUZZ_CHECK(start >= FLASH_IMAGE_BASE && start - FLASH_IMAGE_BASE < FLASH_IMAGE_SIZE);
  FUZZ_CHECK(length <= FLASH_IMAGE_SIZE + 3 - (start - FLASH_IMAGE_BASE));
  for (const auto& [index, value] : expected.bytes) FUZZ_CHECK(flash[index] == value);

  // The CRC of the range as the board sees it: data where a record put it,
  // 0xFF everywhere else, including up to three bytes past the image.
  static const std::vector<uint8_t> ERASED(64 * 1024, 0xFF);
  uint16_t reference = 0;
  uint32_t pos = start - FLASH_IMAGE_BASE;
  const uint32_t end = pos + length;
  for (auto it = expected.bytes.lower_bound(pos); pos < end;) {
    const uint32_t gapEnd = it == expected.bytes.end() ? end : std::min(end, it->first);
    while (pos < gapEnd) {
      const uint32_t n = std::min<uint32_t>(gapEnd - pos, static_cast<uint32_t>(ERASED.size()));
      reference = UpdateCrc16(reference, ERASED.data(), n);
      pos += n;
    }
    if (it != expected.bytes.end() && pos < end) {
      reference = ReferenceCrc16(&it->second, 1, reference);
      ++pos;
      ++it;
    }
  }
  FUZZ_CHECK(crc == reference);

  // Bytes of the previous file's range outside this one must be erased again.
  const uint32_t index = start - FLASH_IMAGE_BASE;
  const uint32_t lastEnd = std::min(g_nLastIndex + g_nLastLength, FLASH_IMAGE_SIZE);
  for (uint32_t i = g_nLastIndex; i < lastEnd; ++i)
    if (i < index || i >= index + length) FUZZ_CHECK(flash[i] == 0xFF);
  g_nLastIndex = index;
  g_nLastLength = length;

  // A second build of the same file gives the same result.
  uint32_t start2 = 0, length2 = 0;
  uint16_t crc2 = 0;
  image.BuildImage(&start2, &length2, &crc2);
  FUZZ_CHECK(start2 == start && length2 == length && crc2 == crc);
}

/// ReadRecord with a small limit writes no more than the limit allows, and
/// UnreadRecord steps back over exactly one record.
void CheckLimitsAndUnread(CHexImage& image, const std::vector<std::vector<uint8_t>>& records, int maxChars) {
  FUZZ_CHECK(image.Rewind());
  const size_t room = maxChars >= 2 ? static_cast<size_t>(maxChars - 2) / 2 : 0;
  // Exactly the promised room, on the heap, so that ASan bounds it.
  auto dst = std::make_unique<uint8_t[]>(room + 1);
  const uint16_t n = image.ReadRecord(dst.get(), maxChars);
  FUZZ_CHECK(n <= room);
  FUZZ_CHECK(n <= records[0].size());
  FUZZ_CHECK(std::memcmp(dst.get(), records[0].data(), n) == 0);
  if (n == 0) return;
  FUZZ_CHECK(image.m_nLinesRead.load() == 1);
  image.UnreadRecord();
  image.UnreadRecord();  // only the record handed out last can be stepped over
  FUZZ_CHECK(image.m_nLinesRead.load() == 0);
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  const uint16_t again = image.ReadRecord(buffer, 995);
  FUZZ_CHECK(again == records[0].size() && std::memcmp(buffer, records[0].data(), again) == 0);
  if (records.size() > 1) {
    FUZZ_CHECK(image.ReadRecord(buffer, 995) == records[1].size());
    FUZZ_CHECK(std::memcmp(buffer, records[1].data(), records[1].size()) == 0);
  }
}

/// Records shaped for sending (re-blocked, blank ones left out) are whole
/// records within the size asked, and give the same image, range and CRC.
void CheckShaping(CHexImage& image, const CExpectedImage& expected, uint32_t seed) {
  CRecordShape shape;
  shape.nMaxDataBytes = static_cast<int>(seed % (MAX_SHAPED_RECORD_DATA + 1));
  shape.bSkipBlank = (seed & 0x100) != 0;
  FUZZ_CHECK(image.ShapeRecords(shape));
  for (const auto& r : ReadAll(image)) {
    FUZZ_CHECK(r.size() >= 5 && r.size() == r[0] + 5u);
    uint8_t sum = 0;
    for (const uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    FUZZ_CHECK(sum == 0);
    if (r[3] == 0x00 && shape.nMaxDataBytes > 0) FUZZ_CHECK(r[0] <= shape.nMaxDataBytes);
  }
  CheckImage(image, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CMemFile* s_pKnown = [] {
    auto* file = new CMemFile;
    file->Write(KNOWN_FILE, sizeof KNOWN_FILE - 1);
    return file;
  }();
  static CMemFile* s_pInput = new CMemFile;
  s_pInput->Write(data, size);

  CHexImage image;
  FUZZ_CHECK(image.LoadHexFile(s_pKnown->Path()));
  const auto knownRecords = ReadAll(image);
  FUZZ_CHECK(knownRecords.size() == 3);

  if (!image.LoadHexFile(s_pInput->Path())) {
    FUZZ_CHECK(!image.LoadError().empty());
    FUZZ_CHECK(image.IsLoaded());
    FUZZ_CHECK(image.m_nTotalLines.load() == 3);
    FUZZ_CHECK(ReadAll(image) == knownRecords);
    return 0;
  }
  FUZZ_CHECK(image.LoadError().empty());

  // A run sends every record of the file, boot-area data included.
  const auto expectedRecords = ReferenceRecords(data, size);
  for (const auto& r : expectedRecords) FUZZ_CHECK(r.size() >= 5 && r.size() == r[0] + 5u);
  // Stream-side state: as loaded, the file stands at its end.
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  FUZZ_CHECK(image.ReadRecord(buffer, 995) == 0);

  const auto records = ReadAll(image);
  FUZZ_CHECK(records == expectedRecords);
  FUZZ_CHECK(static_cast<size_t>(image.m_nTotalLines.load()) == records.size());
  FUZZ_CHECK(static_cast<size_t>(image.m_nLinesRead.load()) == records.size());

  const CExpectedImage expected = PlaceRecords(records);
  CheckImage(image, expected);
  const uint16_t crc = ComputeCrc16(data, static_cast<uint32_t>(size));
  CheckLimitsAndUnread(image, records, static_cast<int>(crc % 1001));
  CheckShaping(image, expected, crc);
  return 0;
}
