// Intel HEX reader and flash image.
//
// A load reads the whole file into memory, checks every line and keeps that
// copy with an index of its record lines. Programming hands these lines out
// one by one; BuildImage decodes the same copy, so both always see the
// content as loaded, whatever happens to the file on disk afterwards.
#include "image/hex_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_prompt.h"
#include "protocol/frame_codec.h"

namespace {

/// Largest file a load accepts. The whole window written in 1-byte records
/// with CR LF line ends takes about 80 MB; anything far beyond that cannot be
/// a sensible image for the window and would only tie up memory.
constexpr size_t HEX_FILE_SIZE_LIMIT = 128u * 1024 * 1024;
constexpr uint32_t FLASH_IMAGE_END = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE;
constexpr uint32_t ADDRESS_ALIAS_BIT = 0x80000000;
/// Count, address (2), type, data, checksum.
constexpr int RECORD_OVERHEAD = 5;
constexpr int RECORD_BUFFER_SIZE = RECORD_OVERHEAD + HEX_MAX_DATA_BYTES;

constexpr uint8_t REC_DATA = 0x00;
constexpr uint8_t REC_EOF = 0x01;
constexpr uint8_t REC_SEGMENT = 0x02;
constexpr uint8_t REC_START_SEGMENT = 0x03;
constexpr uint8_t REC_LINEAR = 0x04;
constexpr uint8_t REC_START_LINEAR = 0x05;

constexpr uint8_t NOT_HEX = 0xFF;

/// Digit value of every character, NOT_HEX for non-digits.
struct CHexDigitTable {
  uint8_t m_value[256];
  constexpr CHexDigitTable() : m_value() {
    for (int c = 0; c < 256; ++c) m_value[c] = NOT_HEX;
    for (int c = '0'; c <= '9'; ++c) m_value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) m_value[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) m_value[c] = static_cast<uint8_t>(c - 'a' + 10);
  }
};
constexpr CHexDigitTable HEX_DIGITS;

inline uint8_t DigitValue(char c) { return HEX_DIGITS.m_value[static_cast<unsigned char>(c)]; }

/// Decodes `count` digit pairs known to be valid.
inline void DecodePairs(const char* text, uint8_t* dst, size_t count) {
  for (size_t k = 0; k < count; ++k, text += 2)
    dst[k] = static_cast<uint8_t>(DigitValue(text[0]) << 4 | DigitValue(text[1]));
}

inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

/// The line the last ReadRecord handed out, as ':' + digits + NUL.
static char g_hexLine[HEX_LINE_BUFFER_SIZE];
/// The flash image: index 0 is FLASH_IMAGE_BASE.
static uint8_t g_flashImage[FLASH_IMAGE_SIZE];
/// The image is erased in blocks, and only when a build needs them: a build
/// touches only the blocks its records and its range cover, FlashImage()
/// erases the rest. STALE: holds whatever an earlier build (or nothing) left,
/// must be erased before it is read or written. CURRENT: erased during the
/// last build, holds exactly that build's data.
constexpr uint32_t FLASH_BLOCK_SIZE = 0x10000;
constexpr uint32_t FLASH_BLOCK_COUNT = FLASH_IMAGE_SIZE / FLASH_BLOCK_SIZE;
static_assert(FLASH_IMAGE_SIZE % FLASH_BLOCK_SIZE == 0);
static bool g_blockCurrent[FLASH_BLOCK_COUNT];
/// The blocks marked current, so that a build resets just those.
static uint32_t g_currentBlocks[FLASH_BLOCK_COUNT];
static uint32_t g_nCurrentBlocks = 0;

/// Makes the blocks of image indices [first, last] current (erasing the stale ones).
static void EraseBlocks(uint32_t first, uint32_t last) {
  for (uint32_t block = first / FLASH_BLOCK_SIZE; block <= last / FLASH_BLOCK_SIZE; ++block) {
    if (g_blockCurrent[block]) continue;
    std::memset(g_flashImage + block * FLASH_BLOCK_SIZE, 0xFF, FLASH_BLOCK_SIZE);
    g_blockCurrent[block] = true;
    g_currentBlocks[g_nCurrentBlocks++] = block;
  }
}

/// The loaded file's record lines with a read position.
class CHexStream {
 public:
  /// The file as loaded, with the end of every record line (its line break
  /// or first trailing blank) overwritten by a NUL, and one NUL appended.
  std::string m_strText;
  /// Offset in m_strText of the first digit of each record line.
  std::vector<uint32_t> m_lineOffsets;
  /// Index of the line the next ReadRecord hands out.
  size_t m_nNext = 0;
  /// True while the line before m_nNext may be stepped back over.
  bool m_bCanUnread = false;

  size_t LineCount() const { return m_lineOffsets.size(); }
  const char* Line(size_t index) const { return m_strText.data() + m_lineOffsets[index]; }
};

namespace {

/// Address bases while scanning the records in file order.
struct CAddressBases {
  uint32_t m_nLinear = 0;
  uint32_t m_nSegment = 0;

  /// Applies a non-data record; `record` holds the decoded record bytes.
  void Apply(const uint8_t* record) {
    const uint32_t value = static_cast<uint32_t>(record[4]) << 8 | record[5];
    switch (record[3]) {
      case REC_SEGMENT:
        m_nSegment = value << 4;
        m_nLinear = 0;
        break;
      case REC_LINEAR:
        m_nLinear = value << 16;
        m_nSegment = 0;
        break;
      default:
        // End of file and the start-address records clear both bases; the
        // scan goes on, so data after an end-of-file record is still placed.
        m_nLinear = 0;
        m_nSegment = 0;
        break;
    }
  }
  /// Target address of a data record, with 0x1D… and 0x9D… naming the same byte.
  uint32_t DataAddress(const uint8_t* record) const {
    const uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
    return (m_nLinear + m_nSegment + offset) | ADDRESS_ALIAS_BIT;
  }
};

/// Reads the whole file into `text`; false with `error` set when it cannot.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  // Only a regular file is read: a FIFO would block the open until some
  // writer appears, and a device such as /dev/zero never ends.
  std::error_code statusError;
  const std::filesystem::file_status status = std::filesystem::status(path, statusError);
  if (!statusError && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    *error = "cannot open " + path + ": " +
             (std::filesystem::is_directory(status) ? "Is a directory" : "not a regular file");
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  size_t used = 0;
  size_t want = 65536;
  for (;;) {
    if (text->size() < used + want) text->resize(used + want);
    const size_t got = std::fread(text->data() + used, 1, want, file);
    used += got;
    if (used > HEX_FILE_SIZE_LIMIT) {
      *error = "cannot open " + path + ": larger than " + std::to_string(HEX_FILE_SIZE_LIMIT / (1024 * 1024)) + " MiB";
      ok = false;
      break;
    }
    if (got < want) {
      // A directory opens but fails on the first read (EISDIR).
      if (std::ferror(file)) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        ok = false;
      }
      break;
    }
    // More to come: read the rest in one go if the file tells its size (one
    // byte beyond it shows that the end was reached), else double.
    long size = -1;
    const long here = std::ftell(file);
    if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
      size = std::ftell(file);
      if (std::fseek(file, here, SEEK_SET) != 0) size = -1;
    }
    want = size > here ? static_cast<size_t>(size - here) + 1 : used;
    want = std::min(want, HEX_FILE_SIZE_LIMIT + 1 - used);
  }
  std::fclose(file);
  text->resize(used);
  return ok;
}

/// Checks the characters of one record line (without its line end) and
/// decodes its digit pairs into `record`. Returns an empty string and the
/// number of bytes in `*bytes` when the line is well formed, else what is wrong.
std::string DecodeRecordLine(const char* line, size_t length, uint8_t* record, size_t* bytes) {
  if (line[0] != ':') return "does not start with ':'";
  if (length > static_cast<size_t>(HEX_MAX_RECORD_CHARS))
    return "longer than a record can be (" + std::to_string(HEX_MAX_RECORD_CHARS) + " characters)";
  const size_t digits = length - 1;
  if (digits % 2 != 0) return "odd number of hex digits";
  for (size_t i = 1; i < length; ++i) {
    if (DigitValue(line[i]) == NOT_HEX) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      char what[64];
      if (c >= 0x20 && c < 0x7F)
        std::snprintf(what, sizeof what, "'%c' is not a hex digit (column %zu)", c, i + 1);
      else
        std::snprintf(what, sizeof what, "byte 0x%02X is not a hex digit (column %zu)", c, i + 1);
      return what;
    }
  }
  *bytes = digits / 2;
  for (size_t k = 0; k < *bytes; ++k)
    record[k] = static_cast<uint8_t>(DigitValue(line[1 + 2 * k]) << 4 | DigitValue(line[2 + 2 * k]));
  return "";
}

/// Checks the fields of a decoded record of `bytes` bytes: length, byte
/// count, checksum, type. Returns an empty string when they agree, else what
/// is wrong.
std::string CheckRecordFields(const uint8_t* record, size_t bytes) {
  if (bytes < static_cast<size_t>(RECORD_OVERHEAD)) return "record too short";
  const size_t count = record[0];
  if (count + RECORD_OVERHEAD != bytes)
    return "byte count " + std::to_string(count) + " disagrees with the " + std::to_string(bytes - RECORD_OVERHEAD) +
           " data bytes on the line";
  uint8_t sum = 0;
  for (size_t k = 0; k < bytes; ++k) sum = static_cast<uint8_t>(sum + record[k]);
  if (sum != 0) return "checksum mismatch";
  const uint8_t type = record[3];
  size_t wanted = count;
  switch (type) {
    case REC_DATA:
      return "";
    case REC_EOF:
      wanted = 0;
      break;
    case REC_SEGMENT:
    case REC_LINEAR:
      wanted = 2;
      break;
    case REC_START_SEGMENT:
    case REC_START_LINEAR:
      wanted = 4;
      break;
    default: {
      char what[48];
      std::snprintf(what, sizeof what, "unknown record type %02X", type);
      return what;
    }
  }
  if (count != wanted) {
    char what[64];
    std::snprintf(what, sizeof what, "record type %02X needs %zu data bytes, has %zu", type, wanted, count);
    return what;
  }
  return "";
}

/// Decodes a well-formed record line at `line` in one pass: ':' and digit
/// pairs up to a line end or the end of the text. Returns the bytes decoded
/// and sets `*lineEnd`, or 0 for anything else (blank lines, blanks before
/// the line end, bad digits, over-long lines), which the careful path then
/// looks at.
size_t DecodeCleanLine(const char* line, uint8_t* record, const char** lineEnd) {
  if (line[0] != ':') return 0;
  const char* p = line + 1;
  size_t k = 0;
  for (;;) {
    const uint8_t high = DigitValue(p[0]);
    if (high == NOT_HEX) break;
    const uint8_t low = DigitValue(p[1]);
    if (low == NOT_HEX || k == static_cast<size_t>(RECORD_BUFFER_SIZE)) return 0;
    record[k++] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  if (*p != '\n' && *p != '\r' && *p != '\0') return 0;
  *lineEnd = p;
  return k;
}

/// Takes the file's text into `stream`, splits it into lines and checks them.
/// Returns an empty string when the file is accepted, else the reason it is
/// refused.
std::string ParseHexText(std::string&& fileText, CHexStream* stream) {
  std::string& text = stream->m_strText;
  text = std::move(fileText);
  const size_t size = text.size();
  text.push_back('\0');  // ends a last line that has no line break
  // Typical files have about 44 characters per record line.
  stream->m_lineOffsets.reserve(size / 40 + 1);
  uint8_t record[RECORD_BUFFER_SIZE];
  CAddressBases bases;
  bool placesData = false;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < size) {
    ++lineNumber;
    const char* line = text.data() + pos;
    // Nearly every line is a clean record: decode it while finding its end.
    const char* cleanEnd = nullptr;
    size_t bytes = DecodeCleanLine(line, record, &cleanEnd);
    size_t end = 0;
    if (bytes != 0 && cleanEnd == text.data() + size) {
      end = size;
    } else if (bytes != 0 && *cleanEnd != '\0') {
      end = static_cast<size_t>(cleanEnd - text.data());
    } else {
      bytes = 0;  // a NUL inside the file: the careful path reports it
      end = pos;
      while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
    }
    // A line ends at LF, CR LF or a lone CR; the end is never part of the line.
    size_t next = end;
    if (next < size) next += (text[next] == '\r' && next + 1 < size && text[next + 1] == '\n') ? 2 : 1;
    // Trailing blanks (an editor's leftovers) carry no digits.
    size_t last = end;
    while (last > pos && IsBlankChar(text[last - 1])) --last;
    pos = next;
    if (last == static_cast<size_t>(line - text.data())) continue;  // blank line: neither a record nor an end

    std::string what;
    if (bytes == 0) what = DecodeRecordLine(line, last - static_cast<size_t>(line - text.data()), record, &bytes);
    if (what.empty()) what = CheckRecordFields(record, bytes);
    if (!what.empty()) return "line " + std::to_string(lineNumber) + ": " + what;
    if (record[3] == REC_DATA) {
      const uint32_t address = bases.DataAddress(record);
      const uint32_t count = record[0];
      // The boot area and everything above it is never placed.
      if (count != 0 && address < HEX_SKIP_FROM) {
        const bool outside = address < FLASH_IMAGE_BASE || address >= FLASH_IMAGE_END;
        if (outside || count > FLASH_IMAGE_END - address)
          return "line " + std::to_string(lineNumber) + ": data at " + Hex32(address) +
                 (outside ? " lies outside the" : " runs past the end of the") + " flash window " +
                 Hex32(FLASH_IMAGE_BASE) + ".." + Hex32(FLASH_IMAGE_END - 1);
        placesData = true;
      }
    } else {
      bases.Apply(record);
    }
    // The line's end is already consumed (`next`), so it can carry the NUL
    // that HexPairsToBytes stops at.
    text[last] = '\0';
    stream->m_lineOffsets.push_back(static_cast<uint32_t>(line + 1 - text.data()));
  }
  if (!placesData) return "no data record inside the flash window";
  return "";
}

}  // namespace

CHexImage::CHexImage() = default;
CHexImage::~CHexImage() = default;

bool CHexImage::LoadHexFile() {
  std::string path;
  if (!PromptOpenFile("Hex File (*.hex)|*.hex|", &path)) {
    // A cancel is no error: there is no reason to report beside the failure.
    m_strLoadError.clear();
    return false;
  }
  return LoadHexFile(path);
}

bool CHexImage::LoadHexFile(const std::string& path) {
  std::string text;
  std::string error;
  if (!ReadWholeFile(path, &text, &error)) {
    m_strLoadError = error;
    return false;
  }
  auto stream = std::make_unique<CHexStream>();
  error = ParseHexText(std::move(text), stream.get());
  if (!error.empty()) {
    m_strLoadError = error;
    return false;
  }
  // Like a freshly read file, the new stream stands at its end: a run starts
  // with Rewind.
  stream->m_nNext = stream->LineCount();
  m_pFile = std::move(stream);
  m_strPath = path;
  m_strLoadError.clear();
  m_nTotalLines.store(static_cast<int32_t>(m_pFile->LineCount()));
  return true;
}

bool CHexImage::Rewind() {
  if (!m_pFile) return false;
  m_pFile->m_nNext = 0;
  m_pFile->m_bCanUnread = false;
  m_nLinesRead.store(0);
  return true;
}

uint16_t CHexImage::ReadRecord(uint8_t* dst, int maxChars) {
  if (!m_pFile) return 0;
  // Until this call hands a record out, there is nothing to step back over.
  m_pFile->m_bCanUnread = false;
  if (m_pFile->m_nNext >= m_pFile->LineCount()) return 0;
  if (maxChars > HEX_LINE_BUFFER_SIZE) maxChars = HEX_LINE_BUFFER_SIZE;
  if (maxChars < 4) return 0;  // not even one digit pair fits

  // Lines were checked at load, so ':' + digits + NUL fits the line buffer.
  const char* digits = m_pFile->Line(m_pFile->m_nNext);
  const size_t available = static_cast<size_t>(maxChars) - 2;
  size_t length = std::strlen(digits);
  if (length > available) length = available & ~static_cast<size_t>(1);
  g_hexLine[0] = ':';
  std::memcpy(g_hexLine + 1, digits, length);
  g_hexLine[1 + length] = '\0';

  ++m_pFile->m_nNext;
  m_pFile->m_bCanUnread = true;
  m_nLinesRead.fetch_add(1);
  return HexPairsToBytes(g_hexLine + 1, dst);
}

void CHexImage::UnreadRecord() {
  if (!m_pFile || !m_pFile->m_bCanUnread) return;
  --m_pFile->m_nNext;
  m_pFile->m_bCanUnread = false;
  m_nLinesRead.fetch_sub(1);
}

void CHexImage::BuildImage(uint32_t* start, uint32_t* length, uint16_t* crc) {
  *start = 0;
  *length = 0;
  *crc = 0;
  if (!m_pFile) return;

  // Everything the last build wrote becomes stale; blocks are erased again as
  // this build reaches them, so bytes that no record covers read as 0xFF.
  for (uint32_t i = 0; i < g_nCurrentBlocks; ++i) g_blockCurrent[g_currentBlocks[i]] = false;
  g_nCurrentBlocks = 0;

  uint32_t lowest = 0xFFFFFFFF;
  uint32_t highestEnd = 0;
  CAddressBases bases;
  uint8_t record[RECORD_BUFFER_SIZE];
  const size_t lines = m_pFile->LineCount();
  for (size_t i = 0; i < lines; ++i) {
    const char* line = m_pFile->Line(i);
    // Count, address and type first; a data record's bytes then go straight
    // into the image (the checksum was checked at load).
    DecodePairs(line, record, 4);
    if (record[3] != REC_DATA) {
      HexPairsToBytes(line, record);
      bases.Apply(record);
      continue;
    }
    const uint32_t address = bases.DataAddress(record);
    const uint32_t count = record[0];
    if (count == 0 || address >= HEX_SKIP_FROM) continue;
    // The load refused data outside the window; this keeps the image safe
    // regardless.
    if (address < FLASH_IMAGE_BASE || address >= FLASH_IMAGE_END || count > FLASH_IMAGE_END - address) continue;
    const uint32_t end = address + count;
    if (end > highestEnd) highestEnd = end;
    if (address < lowest) lowest = address;
    const uint32_t index = address - FLASH_IMAGE_BASE;
    EraseBlocks(index, index + count - 1);
    DecodePairs(line + 8, g_flashImage + index, count);
  }
  if (highestEnd == 0) return;  // nothing placed: no range

  const uint32_t rangeStart = lowest - (lowest % 4);
  // The end is widened by its remainder, not rounded up to a multiple of 4:
  // the board computes over exactly this range, so it must match bit for bit.
  const uint32_t rangeLength = highestEnd + (highestEnd % 4) - rangeStart;
  const uint32_t index = rangeStart - FLASH_IMAGE_BASE;
  // The range may end up to 3 bytes past the image; those bytes read as
  // erased flash and are never read from memory beyond the image.
  const uint32_t inside = rangeLength <= FLASH_IMAGE_SIZE - index ? rangeLength : FLASH_IMAGE_SIZE - index;
  EraseBlocks(index, index + inside - 1);  // gaps in the range read as 0xFF too
  uint16_t value = ComputeCrc16(g_flashImage + index, inside);
  static const uint8_t ERASED[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  value = UpdateCrc16(value, ERASED, rangeLength - inside);

  *start = rangeStart;
  *length = rangeLength;
  *crc = value;
}

bool CHexImage::IsLoaded() const { return m_pFile != nullptr; }

const uint8_t* CHexImage::FlashImage() {
  // Whoever looks at the whole image sees the last build and 0xFF elsewhere.
  EraseBlocks(0, FLASH_IMAGE_SIZE - 1);
  return g_flashImage;
}

uint16_t CHexImage::HexPairsToBytes(const char* text, uint8_t* dst) {
  uint16_t k = 0;
  while (text[0] != '\0' && text[1] != '\0') {
    const uint8_t high = DigitValue(text[0]);
    const uint8_t low = DigitValue(text[1]);
    // A pair whose second character is no digit reads as its first digit
    // alone; a first character that is no digit counts as 0.
    if (low == NOT_HEX)
      dst[k] = high == NOT_HEX ? 0 : high;
    else
      dst[k] = static_cast<uint8_t>((high == NOT_HEX ? 0 : high) << 4 | low);
    ++k;
    text += 2;
  }
  return k;
}
