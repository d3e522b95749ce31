/*
 * The stream is read in 64 KiB chunks, cut into lines by the splitter and checked line by line in
 * EndLine, which passes S1 to S3 data on to the record writer. A bad line stops the reading at
 * once, while data outside the window is only noted and judged in Finish, when the whole file has
 * been seen. Records may thus have been written already when the result carries an error.
 */
#include "image/srec_reader.h"

#include <string>
#include <vector>

#include "image/image_window.h"
#include "image/line_splitter.h"

// Messages begin with std::string("..."): GCC 12 (mingw-w64) warns falsely
// (-Wrestrict) on a literal + a temporary string.

namespace {

/// Bytes read from the file at a time.
constexpr size_t SREC_READ_CHUNK = 64 * 1024;
/// Characters of the longest record: 'S', the type, and 1 + 255 digit pairs.
constexpr size_t SREC_MAX_CHARS = 2 + 2 * 256;

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

/// Address bytes of each record type; 0 for S4, which is not used.
constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

class CSrecParser {
 public:
  explicit CSrecParser(CHexRecordWriter& out) : m_out(out) {}

  bool Feed(const char* text, size_t length) {
    return m_splitter.Feed(
        text, length, [this](const char* piece, size_t size) { Keep(piece, size); }, [this] { return EndLine(); });
  }

  // The last line may have no line end, so what is still held is checked as a line first; if it is
  // refused, the reason is already in m_result.
  CConversion Finish() {
    if ((!m_line.empty() || m_bTooLong) && !EndLine()) return m_result;
    if (!m_bInside) {
      std::string why = std::string("no data inside ") + FlashWindowText();
      if (m_bShortAddresses && !m_bLongAddresses)
        why += ": S1 and S2 records have 16- and 24-bit addresses, which cannot reach it (S3 records can)";
      m_result.strError = why;
      return m_result;
    }
    if (!m_strOutside.empty()) {
      m_result.strError = m_strOutside;
      return m_result;
    }
    m_result.bComplete = m_bTerminated;
    if (!m_out.Finish(m_nEntry != 0, m_nEntry)) m_result.strError = m_out.Error();
    return m_result;
  }

  const CConversion& Result() const { return m_result; }

 private:
  // Keeps up to 515 characters, one more than the longest record, so that EndLine can tell an
  // overlong line without holding all of it. Blanks past that point are ignored, as trailing ones
  // are, but any other character there marks the line as too long.
  void Keep(const char* text, size_t length) {
    const size_t room = SREC_MAX_CHARS + 1 - std::min(m_line.size(), SREC_MAX_CHARS + 1);
    const size_t taken = std::min(room, length);
    m_line.append(text, taken);
    for (size_t i = taken; i < length && !m_bTooLong; ++i)
      if (!IsBlank(text[i])) m_bTooLong = true;
  }

  bool Refuse(const std::string& what) {
    m_result.strError = std::string("line ") + std::to_string(m_nLine) + ": " + what;
    return false;
  }

  bool EndLine() {
    ++m_nLine;
    std::string line;
    // Emptied before the checks, so that every return below leaves a fresh start for the next
    // line.
    line.swap(m_line);
    const bool tooLong = m_bTooLong;
    m_bTooLong = false;
    size_t length = line.size();
    while (length > 0 && IsBlank(line[length - 1])) --length;
    // Blank lines count in the line numbers but are otherwise skipped, even after the termination
    // record.
    if (length == 0 && !tooLong) return true;
    if (tooLong || length > SREC_MAX_CHARS) return Refuse("line too long for an S-record");
    if (line[0] != 'S' || length < 2 || Digit(line[1]) < 0 || Digit(line[1]) > 9)
      return Refuse("not an S-record (it does not begin with S0 to S9)");
    const int type = line[1] - '0';
    if (m_bTerminated)
      return Refuse(std::string("a record after the termination record of line ") + std::to_string(m_nEndLine));
    if ((length - 2) % 2 != 0) return Refuse("odd number of hexadecimal digits");
    std::vector<uint8_t> bytes((length - 2) / 2);
    for (size_t k = 0; k < bytes.size(); ++k) {
      const int high = Digit(line[2 + 2 * k]);
      const int low = Digit(line[3 + 2 * k]);
      if (high < 0 || low < 0)
        return Refuse(std::string("'") + line.substr(2 + 2 * k, 2) + "' is not a hexadecimal digit pair");
      bytes[k] = static_cast<uint8_t>(high << 4 | low);
    }
    if (bytes.empty()) return Refuse("no byte count");
    const size_t count = bytes[0];
    // The count byte covers address, data and checksum but not itself: S9030000FC has count 3 and
    // four bytes.
    if (count + 1 != bytes.size())
      return Refuse(std::string("byte count ") + std::to_string(count) + std::string(" disagrees with the ") +
                    std::to_string(bytes.size() - 1) + " bytes on the line");
    unsigned sum = 0;
    for (const uint8_t b : bytes) sum += b;
    // The checksum is the ones' complement of the sum before it, so with it included the low byte
    // is 0xFF: 03 + 00 + 00 + FC = FF.
    if ((sum & 0xFF) != 0xFF) return Refuse("checksum mismatch");
    const int addressBytes = ADDRESS_BYTES[type];
    if (addressBytes == 0) return Refuse("record type S4 is not used");
    // The extra one is the checksum byte; without this check dataCount below could wrap around to
    // a huge size.
    if (count < static_cast<size_t>(addressBytes) + 1)
      return Refuse(std::string("S") + std::to_string(type) + std::string(" needs ") + std::to_string(addressBytes) +
                    " address bytes");
    uint32_t address = 0;
    for (int k = 0; k < addressBytes; ++k) address = address << 8 | bytes[1 + k];
    const uint8_t* data = bytes.data() + 1 + addressBytes;
    const size_t dataCount = count - 1 - addressBytes;
    switch (type) {
      case 0:
        return true;  // header: a name or a comment
      case 1:
      case 2:
      case 3:
        return TakeData(type, address, data, dataCount);
      case 5:
      case 6:
        if (dataCount != 0) return Refuse(std::string("S") + std::to_string(type) + " carries a count and no data");
        // S5 holds 16 bits and S6 holds 24, so the count is compared modulo that: after 70000 data
        // records an S5 record must say 4464.
        if (address != (m_nDataRecords & (type == 5 ? 0xFFFFu : 0xFFFFFFu)))
          return Refuse(std::string("S") + std::to_string(type) + std::string(" counts ") + std::to_string(address) +
                        std::string(" data records, the file has ") + std::to_string(m_nDataRecords) + " before it");
        return true;
      default:
        if (dataCount != 0) return Refuse(std::string("S") + std::to_string(type) + " carries an address and no data");
        m_bTerminated = true;
        m_nEndLine = m_nLine;
        m_nEntry = address;
        return true;
    }
  }

  bool TakeData(int type, uint32_t address, const uint8_t* data, size_t count) {
    // Counted before the checks below, so that records with no data or outside the window still
    // agree with an S5 or S6 count.
    ++m_nDataRecords;
    (type == 3 ? m_bLongAddresses : m_bShortAddresses) = true;
    if (count == 0) return true;
    switch (PlaceOf(address, count)) {
      case WindowPlace::OUTSIDE:
        // Said at the end: a file none of whose data reaches the window is
        // refused for that, which says more.
        if (m_strOutside.empty())
          m_strOutside = std::string("line ") + std::to_string(m_nLine) + std::string(": data at ") +
                         Hex32Text(address) + " lies outside " + FlashWindowText();
        return true;
      case WindowPlace::INSIDE:
        // Only this place sets m_bInside, so a file whose data all lies at or above the boot area
        // is refused in Finish.
        m_bInside = true;
        break;
      case WindowPlace::ABOVE:
        break;
    }
    // The file is refused already, so nothing more is written, but the remaining lines are still
    // checked and a bad one is reported instead.
    if (!m_strOutside.empty()) return true;
    if (!m_out.Data(address, data, count)) return Refuse(m_out.Error());
    return true;
  }

  CHexRecordWriter& m_out;
  CConversion m_result;
  std::string m_line;
  bool m_bTooLong = false;
  CLineSplitter m_splitter;
  size_t m_nLine = 0;
  size_t m_nEndLine = 0;
  uint32_t m_nDataRecords = 0;
  bool m_bTerminated = false;
  bool m_bInside = false;
  bool m_bShortAddresses = false;
  bool m_bLongAddresses = false;
  uint32_t m_nEntry = 0;
  std::string m_strOutside;
};

}  // namespace

CConversion ReadSrecImage(std::istream& in, CHexRecordWriter& out) {
  CSrecParser parser(out);
  std::vector<char> chunk(SREC_READ_CHUNK);
  // The last read usually comes up short and puts the stream in a failed state, but gcount still
  // gives its bytes, so they are fed before the loop ends.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!parser.Feed(chunk.data(), static_cast<size_t>(in.gcount()))) return parser.Result();
  }
  if (in.bad()) {
    CConversion failed;
    failed.strError = "cannot read the file";
    return failed;
  }
  return parser.Finish();
}
