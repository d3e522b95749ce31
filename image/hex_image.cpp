// Intel HEX reader and flash image.
//
// A load streams the file once, checks every line and keeps what a run
// needs, decoded and packed (CHexStream): every record in file order, data
// at and above the boot area included (it is sent to the board, which may use
// it, but never placed in the image). Programming hands these records out one
// by one; BuildImage places the records of the file as loaded, so both always
// see the content as loaded, whatever happens to the file on disk afterwards,
// and memory follows the size of the data, not of the text.
#include "image/hex_image.h"
#include "image/line_splitter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crc/crc16.h"
#include "image/hex_record.h"
#include "image/image_reader.h"
#include "image/record_shaping.h"
#include "platform/file_path.h"
#include "platform/file_prompt.h"

namespace {

/// Largest file a load accepts. The whole window written in 1-byte records
/// with CR LF line ends takes about 80 MB; anything far beyond that cannot be
/// a sensible image for the window and would only tie up memory.
constexpr size_t HEX_FILE_SIZE_LIMIT = 128u * 1024 * 1024;
/// Largest packed record store a load builds: four times the window. Only a
/// file that writes the same addresses over and over needs more.
constexpr size_t HEX_STORE_LIMIT = 4 * static_cast<size_t>(FLASH_IMAGE_SIZE);
/// Bytes read from the file at a time.
constexpr size_t HEX_READ_CHUNK = 64 * 1024;
constexpr uint32_t FLASH_IMAGE_END = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE;
constexpr int RECORD_OVERHEAD = HEX_RECORD_OVERHEAD;
constexpr int RECORD_BUFFER_SIZE = RECORD_OVERHEAD + HEX_MAX_DATA_BYTES;
/// Characters of a line kept while it is read: one more than a record can
/// have, so that an over-long line is recognised without holding all of it.
constexpr size_t LINE_KEEP = HEX_MAX_RECORD_CHARS + 1;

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

inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

/// A path given as UTF-8, on every platform.
std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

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

/// The records of a loaded file, packed back to back, with a read position.
/// An entry is
///   byte 0      the record type, with RUN_FLAG when a record count follows
///   byte 1      the data bytes per record
///   bytes 2-3   the address field of the (first) record, high byte first
///   [4 bytes]   with RUN_FLAG: the records in the run, low byte first (2 or more)
///   data        the data bytes of each record in turn
/// A run is a series of data records of one length, each starting where the
/// one before ended: the shape of nearly every file a tool writes, kept with
/// one header. Checksums were checked at load; a record handed out gets its
/// checksum computed again.
class CHexStream {
 public:
  static constexpr uint8_t RUN_FLAG = 0x80;  ///< record types stop at 05
  static constexpr size_t HEADER_SIZE = 4;
  static constexpr size_t RUN_COUNT_SIZE = 4;

  /// Where a record of the stream stands: its entry and its place in a run.
  struct CPosition {
    size_t nEntry = 0;
    uint32_t nIndex = 0;
  };
  /// One entry, decoded.
  struct CEntry {
    uint8_t nType;
    uint8_t nCount;
    uint16_t nOffset;
    uint32_t nRecords;
    const uint8_t* pData;
    size_t nSize;  ///< bytes of the whole entry
  };

  std::vector<uint8_t> m_entries;
  size_t m_nRecords = 0;
  uint64_t m_nDataBytes = 0;  ///< data bytes of the data records
  CPosition m_next;           ///< the record ReadRecord hands out next
  CPosition m_last;           ///< the record it handed out last
  /// True while the record at m_last may be stepped back over.
  bool m_bCanUnread = false;
  /// For shaped records: the records of the file as loaded, from which the
  /// image, its range and its CRC are built (never from the shaped ones).
  std::unique_ptr<CHexStream> m_pAsRead;

  /// The records the image is built from.
  const CHexStream& AsRead() const { return m_pAsRead ? *m_pAsRead : *this; }

  CEntry EntryAt(size_t at) const {
    const uint8_t* p = m_entries.data() + at;
    CEntry entry{
        static_cast<uint8_t>(p[0] & ~RUN_FLAG), p[1], static_cast<uint16_t>(p[2] << 8 | p[3]), 1, p + HEADER_SIZE, 0};
    if ((p[0] & RUN_FLAG) != 0) {
      entry.nRecords = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                       static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
      entry.pData += RUN_COUNT_SIZE;
    }
    entry.nSize = static_cast<size_t>(entry.pData - p) + static_cast<size_t>(entry.nCount) * entry.nRecords;
    return entry;
  }

  bool AtEnd(const CPosition& position) const { return position.nEntry >= m_entries.size(); }

  /// Writes the record at `position` (count, address, type, data and a
  /// checksum computed anew) to `record`; its size in bytes.
  int RecordAt(const CPosition& position, uint8_t* record) const {
    const CEntry entry = EntryAt(position.nEntry);
    const uint16_t offset = static_cast<uint16_t>(entry.nOffset + position.nIndex * entry.nCount);
    record[0] = entry.nCount;
    record[1] = static_cast<uint8_t>(offset >> 8);
    record[2] = static_cast<uint8_t>(offset & 0xFF);
    record[3] = entry.nType;
    std::memcpy(record + HEX_RECORD_HEADER, entry.pData + static_cast<size_t>(position.nIndex) * entry.nCount,
                entry.nCount);
    const int size = HEX_RECORD_OVERHEAD + entry.nCount;
    record[size - 1] = RecordChecksum(record, size - 1);
    return size;
  }

  void Advance(CPosition* position) const {
    const CEntry entry = EntryAt(position->nEntry);
    if (++position->nIndex < entry.nRecords) return;
    position->nEntry += entry.nSize;
    position->nIndex = 0;
  }

  /// Adds a checked record (count, address, type, data, checksum). False when
  /// the store would grow beyond `limit` bytes.
  bool Append(const uint8_t* record, size_t limit) {
    const uint8_t count = record[0];
    const uint8_t type = record[3];
    const uint16_t offset = static_cast<uint16_t>(record[1] << 8 | record[2]);
    const uint8_t* data = record + HEADER_SIZE;
    if (type == REC_DATA && count != 0 && m_nLastEntry < m_entries.size()) {
      const CEntry last = EntryAt(m_nLastEntry);
      if (last.nType == REC_DATA && last.nCount == count &&
          static_cast<uint32_t>(last.nOffset) + last.nRecords * static_cast<uint32_t>(count) == offset) {
        const bool single = last.nRecords == 1;
        if (m_entries.size() + count + (single ? RUN_COUNT_SIZE : 0) > limit) return false;
        if (single) {
          m_entries[m_nLastEntry] |= RUN_FLAG;
          m_entries.insert(m_entries.begin() + static_cast<ptrdiff_t>(m_nLastEntry + HEADER_SIZE), RUN_COUNT_SIZE, 0);
        }
        const uint32_t records = last.nRecords + 1;
        for (size_t i = 0; i < RUN_COUNT_SIZE; ++i)
          m_entries[m_nLastEntry + HEADER_SIZE + i] = static_cast<uint8_t>(records >> (8 * i));
        m_entries.insert(m_entries.end(), data, data + count);
        ++m_nRecords;
        m_nDataBytes += count;
        return true;
      }
    }
    if (m_entries.size() + HEADER_SIZE + count > limit) return false;
    m_nLastEntry = m_entries.size();
    m_entries.insert(m_entries.end(), {type, count, record[1], record[2]});
    m_entries.insert(m_entries.end(), data, data + count);
    ++m_nRecords;
    if (type == REC_DATA) m_nDataBytes += count;
    return true;
  }

 private:
  /// Offset of the entry appended last, which the next data record may extend.
  size_t m_nLastEntry = SIZE_MAX;
};

namespace {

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

/// Decodes a well-formed record line in one pass: ':' and digit pairs up to
/// the terminating NUL. Returns the bytes decoded, or 0 for anything else
/// (bad digits, a NUL inside the line, over-long lines), which the careful
/// path then looks at.
size_t DecodeCleanLine(const char* line, size_t length, uint8_t* record) {
  if (line[0] != ':' || length % 2 == 0 || length > static_cast<size_t>(HEX_MAX_RECORD_CHARS)) return 0;
  const size_t count = (length - 1) / 2;
  const char* p = line + 1;
  for (size_t k = 0; k < count; ++k, p += 2) {
    const uint8_t high = DigitValue(p[0]);
    const uint8_t low = DigitValue(p[1]);
    if (high == NOT_HEX || low == NOT_HEX) return 0;
    record[k] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

/// Splits the file's text into lines as it arrives, checks each record and
/// stores what a run needs. Lines end at LF, CR LF or a lone CR; blank lines
/// and trailing blanks carry nothing but still count in line numbers.
class CHexParser {
 public:
  explicit CHexParser(CHexStream* stream) : m_pStream(stream) {}

  /// Takes the next piece of the file. False once a line was refused.
  bool Feed(const char* text, size_t length) {
    return m_splitter.Feed(
        text, length, [this](const char* piece, size_t size) { Keep(piece, size); }, [this] { return EndLine(); });
  }

  /// The end of the file: a last line without a line end, then the file as a whole.
  bool Finish() {
    if ((!m_line.empty() || m_bTooLong) && !EndLine()) return false;
    if (!m_bPlacesData) m_strError = "no data record inside the flash window";
    return m_strError.empty();
  }

  const std::string& Error() const { return m_strError; }

 private:
  /// Adds characters to the current line, keeping at most LINE_KEEP of them.
  void Keep(const char* text, size_t length) {
    const size_t room = LINE_KEEP - m_line.size();
    const size_t taken = std::min(room, length);
    m_line.append(text, taken);
    for (size_t i = taken; i < length && !m_bTooLong; ++i)
      if (!IsBlankChar(text[i])) m_bTooLong = true;
  }

  bool Refuse(const std::string& what) {
    m_strError = m_bNumberLines ? "line " + std::to_string(m_nLineNumber) + ": " + what : what;
    return false;
  }

 public:
  /// Records made from another format: their line numbers mean nothing to
  /// the user, so refusals leave them out.
  void LeaveOutLineNumbers() { m_bNumberLines = false; }
  /// The last record read was an end-of-file record.
  bool EndsWithEndRecord() const { return m_nLastType == REC_EOF; }

 private:
  bool EndLine() {
    ++m_nLineNumber;
    size_t length = m_line.size();
    if (!m_bTooLong)
      while (length > 0 && IsBlankChar(m_line[length - 1])) --length;
    else
      length = LINE_KEEP + 1;  // more than a record can have, whatever follows
    if (length == 0) {
      m_line.clear();
      return true;  // a blank line: neither a record nor an end
    }
    uint8_t record[RECORD_BUFFER_SIZE];
    size_t bytes = m_bTooLong ? 0 : DecodeCleanLine(m_line.data(), length, record);
    std::string what;
    if (bytes == 0) what = DecodeRecordLine(m_line.data(), length, record, &bytes);
    if (what.empty()) what = CheckRecordFields(record, bytes);
    if (!what.empty()) return Refuse(what);
    m_line.clear();
    m_bTooLong = false;
    m_nLastType = record[3];
    if (record[3] == REC_DATA) {
      const uint32_t address = m_bases.DataAddress(static_cast<uint32_t>(record[1]) << 8 | record[2]);
      const uint32_t count = record[0];
      // The boot area and everything above it is kept and sent, never placed.
      if (count != 0 && address < HEX_SKIP_FROM) {
        const bool outside = address < FLASH_IMAGE_BASE || address >= FLASH_IMAGE_END;
        if (outside || count > FLASH_IMAGE_END - address)
          return Refuse("data at " + Hex32(address) + (outside ? " lies outside the" : " runs past the end of the") +
                        " flash window " + Hex32(FLASH_IMAGE_BASE) + ".." + Hex32(FLASH_IMAGE_END - 1));
        m_bPlacesData = true;
      }
    } else {
      m_bases.Apply(record[3], record + 4);
    }
    if (!m_pStream->Append(record, HEX_STORE_LIMIT))
      return Refuse("the records hold more than " + std::to_string(HEX_STORE_LIMIT / (1024 * 1024)) + " MiB for the " +
                    std::to_string(FLASH_IMAGE_SIZE / (1024 * 1024)) +
                    " MiB flash window: the file writes the same addresses over and over");
    return true;
  }

  CHexStream* m_pStream;
  std::string m_line;       ///< the current line so far, at most LINE_KEEP characters
  bool m_bTooLong = false;  ///< a character other than a blank came beyond LINE_KEEP
  CLineSplitter m_splitter;
  size_t m_nLineNumber = 0;  ///< lines ended so far
  CAddressBases m_bases;
  bool m_bPlacesData = false;
  bool m_bNumberLines = true;
  int m_nLastType = -1;
  std::string m_strError;
};

/// Reads the file at `path` into `stream`, as `input` says. Returns an
/// empty string when it was accepted, else why it was refused; `*format` is
/// the format it was read as, `*complete` whether it looked whole.
std::string ReadHexFile(const std::string& path, const CImageInput& input, CHexStream* stream, ImageFormat* format,
                        bool* complete) {
  *complete = true;
  const std::filesystem::path file = Utf8Path(path);
  // Only a regular file is read: a FIFO would block the open until some
  // writer appears, and a device such as /dev/zero never ends.
  std::error_code statusError;
  const std::filesystem::file_status status = std::filesystem::status(file, statusError);
  if (!statusError && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return "cannot open " + path + ": " +
           (std::filesystem::is_directory(status) ? "Is a directory" : "not a regular file");
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot open " + path + ": " + FileReadErrorText(path, errno != 0 ? errno : ENOENT);
  const std::string tooLarge =
      "cannot open " + path + ": larger than " + std::to_string(HEX_FILE_SIZE_LIMIT / (1024 * 1024)) + " MiB";
  std::error_code sizeError;
  uintmax_t size = std::filesystem::file_size(file, sizeError);
  if (!sizeError && size > HEX_FILE_SIZE_LIMIT) return tooLarge;

  *format = input.format;
  if (*format == ImageFormat::AUTO) {
    uint8_t head[IMAGE_DETECT_BYTES];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    *format = DetectImageFormat(head, static_cast<size_t>(in.gcount()), path);
    in.clear();
    in.seekg(0);
    if (*format == ImageFormat::AUTO)
      return "not a firmware file that the loader reads: neither ELF, Intel HEX (lines that begin with ':') nor "
             "S-records (lines that begin with S0 to S9); for a raw binary give --format bin";
  }
  CHexParser parser(stream);
  if (*format != ImageFormat::HEX) {
    if (sizeError) {
      in.seekg(0, std::ios::end);
      size = static_cast<uintmax_t>(in.tellg());
      in.seekg(0);
      if (size > HEX_FILE_SIZE_LIMIT) return tooLarge;
    }
    // The records hold about the data bytes; an ELF holds them and more.
    stream->m_entries.reserve(std::min<size_t>(size + size / 8 + 64, HEX_STORE_LIMIT));
    parser.LeaveOutLineNumbers();
    const CConversion conversion = ConvertImage(in, size, *format, input, [&parser](const char* text, size_t n) {
      return parser.Feed(text, n) ? std::string() : parser.Error();
    });
    *complete = conversion.bComplete;
    if (!conversion.strError.empty()) return conversion.strError;
    return parser.Finish() ? "" : parser.Error();
  }
  // A record's packed form is never larger than half its text, so this one
  // reservation holds the whole store; pages not written cost nothing.
  if (!sizeError) stream->m_entries.reserve(std::min<size_t>(size / 2 + 64, HEX_STORE_LIMIT));

  std::vector<char> chunk(HEX_READ_CHUNK);
  size_t total = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    total += got;
    if (total > HEX_FILE_SIZE_LIMIT) return tooLarge;  // it grew while being read
    if (!parser.Feed(chunk.data(), got)) return parser.Error();
  }
  if (in.bad()) return "cannot read " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
  *complete = parser.EndsWithEndRecord();
  if (!parser.Finish()) return parser.Error();
  return "";
}

/// Calls place(address, data, count) for every block of data that the
/// records of `stream` place in the flash window, in file order.
template <class Place>
void ForEachPlacedBlock(const CHexStream& stream, Place place) {
  CAddressBases bases;
  const std::vector<uint8_t>& entries = stream.m_entries;
  for (size_t at = 0; at < entries.size();) {
    const CHexStream::CEntry entry = stream.EntryAt(at);
    at += entry.nSize;
    if (entry.nType != REC_DATA) {
      bases.Apply(entry.nType, entry.pData);
      continue;
    }
    // The records of a run follow one another, so they land as one block.
    const uint32_t address = bases.DataAddress(entry.nOffset);
    const uint32_t count = static_cast<uint32_t>(entry.nCount) * entry.nRecords;
    if (count == 0 || address >= HEX_SKIP_FROM) continue;
    // The load refused data outside the window; this keeps the image safe
    // regardless.
    if (address < FLASH_IMAGE_BASE || address >= FLASH_IMAGE_END || count > FLASH_IMAGE_END - address) continue;
    place(address, entry.pData, count);
  }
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
  auto stream = std::make_unique<CHexStream>();
  ImageFormat format = ImageFormat::AUTO;
  const std::string error = ReadHexFile(path, m_input, stream.get(), &format, &m_bComplete);
  if (!error.empty()) {
    m_strLoadError = error;
    return false;
  }
  // Like a freshly read file, the new stream stands at its end: a run starts
  // with Rewind.
  stream->m_next.nEntry = stream->m_entries.size();
  m_pFile = std::move(stream);
  m_strPath = path;
  m_format = format;
  m_strLoadError.clear();
  m_nTotalLines.store(static_cast<int32_t>(m_pFile->m_nRecords));
  return true;
}

uint64_t CHexImage::DataBytes() const { return m_pFile ? m_pFile->m_nDataBytes : 0; }

bool CHexImage::Rewind() {
  if (!m_pFile) return false;
  m_pFile->m_next = {};
  m_pFile->m_bCanUnread = false;
  m_nLinesRead.store(0);
  return true;
}

uint16_t CHexImage::ReadRecord(uint8_t* dst, int maxChars) {
  if (!m_pFile) return 0;
  // Until this call hands a record out, there is nothing to step back over.
  m_pFile->m_bCanUnread = false;
  CReadMark mark = Mark();
  const uint16_t written = ReadAhead(&mark, dst, maxChars);
  if (written == 0) return 0;
  m_pFile->m_last = m_pFile->m_next;
  m_pFile->m_next = {mark.nEntry, mark.nIndex};
  m_pFile->m_bCanUnread = true;
  m_nLinesRead.fetch_add(1);
  return written;
}

CHexImage::CReadMark CHexImage::Mark() const {
  if (!m_pFile) return {};
  return CReadMark{m_pFile.get(), m_pFile->m_next.nEntry, m_pFile->m_next.nIndex, 0};
}

uint16_t CHexImage::ReadAhead(CReadMark* mark, uint8_t* dst, int maxChars) const {
  if (!m_pFile || mark->pStream != m_pFile.get()) return 0;
  CHexStream::CPosition at{mark->nEntry, mark->nIndex};
  if (m_pFile->AtEnd(at)) return 0;
  if (maxChars > HEX_LINE_BUFFER_SIZE) maxChars = HEX_LINE_BUFFER_SIZE;
  if (maxChars < 4) return 0;  // not even one digit pair fits

  uint8_t record[RECORD_BUFFER_SIZE];
  const int size = m_pFile->RecordAt(at, record);
  // As many bytes as maxChars - 1 characters of the record's line would spell.
  const int written = std::min(size, (maxChars - 2) / 2);
  std::memcpy(dst, record, static_cast<size_t>(written));
  m_pFile->Advance(&at);
  mark->nEntry = at.nEntry;
  mark->nIndex = at.nIndex;
  ++mark->nRecords;
  return static_cast<uint16_t>(written);
}

bool CHexImage::Seek(const CReadMark& mark) {
  if (!m_pFile || mark.pStream != m_pFile.get()) return false;
  m_pFile->m_next = {mark.nEntry, mark.nIndex};
  m_pFile->m_bCanUnread = false;
  m_nLinesRead.fetch_add(mark.nRecords);
  return true;
}

void CHexImage::UnreadRecord() {
  if (!m_pFile || !m_pFile->m_bCanUnread) return;
  m_pFile->m_next = m_pFile->m_last;
  m_pFile->m_bCanUnread = false;
  m_nLinesRead.fetch_sub(1);
}

bool CHexImage::ShapeRecords(const CRecordShape& shape) {
  if (!m_pFile) return false;
  if (shape.IsIdentity()) {
    if (m_pFile->m_pAsRead) m_pFile = std::move(m_pFile->m_pAsRead);
    m_pFile->m_next.nEntry = m_pFile->m_entries.size();
    m_nLinesRead.store(0);
    m_nTotalLines.store(static_cast<int32_t>(m_pFile->m_nRecords));
    return true;
  }
  // Shaping always starts from the file as loaded, which the shaped records
  // keep for the image.
  std::unique_ptr<CHexStream> asRead = m_pFile->m_pAsRead ? std::move(m_pFile->m_pAsRead) : std::move(m_pFile);
  auto shaped = std::make_unique<CHexStream>();
  shaped->m_entries.reserve(asRead->m_entries.size() + asRead->m_entries.size() / 4);
  CRecordShaper shaper(shape, [&shaped](const uint8_t* record) { return shaped->Append(record, HEX_STORE_LIMIT); });
  uint8_t record[RECORD_BUFFER_SIZE];
  bool shapedAll = true;
  for (CHexStream::CPosition at; shapedAll && !asRead->AtEnd(at); asRead->Advance(&at)) {
    asRead->RecordAt(at, record);
    shapedAll = shaper.Take(record);
  }
  if (!shapedAll || !shaper.Finish()) {
    // The records stay as they were.
    if (m_pFile)
      m_pFile->m_pAsRead = std::move(asRead);
    else
      m_pFile = std::move(asRead);
    return false;
  }
  shaped->m_pAsRead = std::move(asRead);
  shaped->m_next.nEntry = shaped->m_entries.size();
  m_pFile = std::move(shaped);
  m_nLinesRead.store(0);
  m_nTotalLines.store(static_cast<int32_t>(m_pFile->m_nRecords));
  return true;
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
  ForEachPlacedBlock(m_pFile->AsRead(), [&](uint32_t address, const uint8_t* data, uint32_t count) {
    const uint32_t end = address + count;
    if (end > highestEnd) highestEnd = end;
    if (address < lowest) lowest = address;
    const uint32_t index = address - FLASH_IMAGE_BASE;
    EraseBlocks(index, index + count - 1);
    std::memcpy(g_flashImage + index, data, count);
  });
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
