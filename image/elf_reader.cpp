/*
 * Turns an ELF file into address-and-data calls on a record writer, working only from offsets
 * checked against the file size. Control runs once through a chain of steps that each return false
 * after storing a reason: header, program headers, section headers, then a sorted list of pieces,
 * then a check of that list against the flash window. Later steps rely on members filled by
 * earlier ones, so their order is fixed. Data reaches the writer only after the whole list has
 * passed, so a refusal in those steps leaves no records behind.
 */
#include "image/elf_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/image_window.h"

// Messages begin with std::string("..."): GCC 12 (mingw-w64) warns falsely
// (-Wrestrict) on a literal + a temporary string.

namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 0x2;
// Marks a section-name index too large for its 16-bit header field; ReadSections then takes the
// index from section 0.
constexpr uint16_t SHN_XINDEX = 0xFFFF;
constexpr uint16_t PN_XNUM = 0xFFFF;
/// Bytes of a section read at a time.
constexpr size_t ELF_READ_CHUNK = 64 * 1024;
/// Section headers read at a time.
constexpr uint64_t SECTION_BLOCK = 1024;
/// More loadable segments or sections than any firmware has: such a file
/// would cost time and memory out of proportion (each section is looked up
/// among the segments).
constexpr size_t MAX_LOAD_SEGMENTS = 1024;
// The limit is inclusive: 16384 sections are kept and the next one that qualifies refuses the
// file.
constexpr size_t MAX_LOADABLE_SECTIONS = 16384;
/// Section names longer than this are cut in messages.
constexpr size_t NAME_LIMIT = 64;

/// The file, read at offsets; every read is checked against its size.
class CElfFile {
 public:
  CElfFile(std::istream& in, uint64_t size) : m_in(in), m_nSize(size) {}
  uint64_t Size() const { return m_nSize; }
  // Compares by subtraction because offset + count could wrap around for hostile 64-bit values.
  // With a size of 100, offset 90 and count 10 fit, but count 11 does not. A count of 0 at offset
  // 100 passes.
  bool Inside(uint64_t offset, uint64_t count) const { return offset <= m_nSize && count <= m_nSize - offset; }
  bool Read(uint64_t offset, void* dst, size_t count) {
    if (!Inside(offset, count)) return false;
    // An earlier short read leaves eof and fail bits set, and seekg does nothing on a failed
    // stream, so they are cleared first.
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    m_in.read(static_cast<char*>(dst), static_cast<std::streamsize>(count));
    // A short read counts as a failure, so Read can still return false for a range that Inside
    // accepted, for instance when the file shrank meanwhile.
    return static_cast<size_t>(m_in.gcount()) == count;
  }

 private:
  std::istream& m_in;
  uint64_t m_nSize;
};

/// Fields read in the file's byte order and width.
struct CElfLayout {
  bool b64 = false;
  bool bBig = false;

  // Byte k of the result, counted from the low end, comes from p[k] or, in a big-endian file, from
  // the mirrored position. The bytes 12 34 read big-endian give 0x34 first, then 0x12 << 8, so
  // 0x1234. The cast to 64 bits comes before the shift, which reaches 56 for 8-byte fields.
  uint64_t Get(const uint8_t* p, int bytes) const {
    uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value |= static_cast<uint64_t>(p[bBig ? bytes - 1 - k : k]) << (8 * k);
    return value;
  }
  uint64_t U16(const uint8_t* p) const { return Get(p, 2); }
  uint64_t U32(const uint8_t* p) const { return Get(p, 4); }
  /// An address or offset field: 4 bytes in a 32-bit file, 8 in a 64-bit one.
  uint64_t Word(const uint8_t* p) const { return Get(p, b64 ? 8 : 4); }
};

// Values of both file widths are widened to 64 bits here, so the code after decoding needs no case
// for the width.
struct CSegment {
  uint32_t nType;
  uint64_t nOffset, nVirtual, nPhysical, nFileSize, nMemorySize;
};

struct CSection {
  uint32_t nName, nType;
  uint64_t nFlags, nAddress, nOffset, nSize;
};

/// One piece of data to write: file bytes at a load address.
struct CPiece {
  // The full 64-bit address, kept unconverted so that CheckWindow can judge it and messages can
  // show it; Write passes it through RecordAddress.
  uint64_t nLoad;
  uint64_t nOffset;
  uint64_t nSize;
  std::string strWhat;  ///< "section .text", "segment 2"
};

std::string Number(uint64_t value) { return std::to_string(value); }

// Returns null for a machine it has no name for; the caller then prints the number instead.
const char* MachineName(uint64_t machine) {
  switch (machine) {
    case 3:
      return "x86";
    case 8:
      return "MIPS";
    case 40:
      return "ARM";
    case 62:
      return "x86-64";
    case 183:
      return "AArch64";
    case 243:
      return "RISC-V";
    default:
      return nullptr;
  }
}

class CElfReader {
 public:
  CElfReader(std::istream& in, uint64_t size, CHexRecordWriter& out) : m_file(in, size), m_out(out) {}

  CConversion Read() {
    // The first step that fails ends the chain with its reason already in m_result.
    if (!ReadHeader() || !ReadSegments() || !ReadSections() || !Collect() || !CheckWindow()) return m_result;
    for (const CPiece& piece : m_pieces)
      if (!Write(piece)) return m_result;
    // The start record depends on the converted address, so an entry point that converts to 0
    // writes none.
    const uint32_t entry = RecordAddress(m_nEntry);
    if (!m_out.Finish(entry != 0, entry)) Refuse(m_out.Error());
    return m_result;
  }

 private:
  // Returns false so that a failing step can store its reason and leave in one statement.
  bool Refuse(const std::string& why) {
    m_result.strError = why;
    return false;
  }
  /// A table or data that would lie past the end: the file was cut short
  /// (or is still being written).
  bool Cut(const std::string& what, uint64_t offset, uint64_t count) {
    // Set only here, which lets the caller tell a file that may still be growing from one that is
    // simply wrong.
    m_result.bComplete = false;
    return Refuse("cut short or malformed ELF: " + what + std::string(" (") + Number(count) +
                  std::string(" bytes at offset ") + Number(offset) + std::string(") runs past the end of the file (") +
                  Number(m_file.Size()) + " bytes)");
  }

  bool ReadHeader() {
    uint8_t ident[16];
    // Four bytes are read first so that a tiny file of another kind is called "not an ELF file"
    // rather than cut short. The magic is spelled as two literals because a hex escape takes every
    // hex digit that follows, and the E of ELF is one.
    if (!m_file.Read(0, ident, 4) || std::memcmp(ident,
                                                 "\x7F"
                                                 "ELF",
                                                 4) != 0)
      return Refuse("not an ELF file");
    // The class byte is not known yet, so the message gives the size of the smaller, 32-bit
    // header.
    if (!m_file.Read(0, ident, sizeof ident)) return Cut("the ELF header", 0, 52);
    if (ident[4] != 1 && ident[4] != 2)
      return Refuse(std::string("malformed ELF: class ") + Number(ident[4]) + " is neither 32-bit (1) nor 64-bit (2)");
    if (ident[5] != 1 && ident[5] != 2)
      return Refuse(std::string("malformed ELF: byte order ") + Number(ident[5]) +
                    " is neither little (1) nor big-endian (2)");
    m_layout.b64 = ident[4] == 2;
    m_layout.bBig = ident[5] == 2;
    const size_t headerSize = m_layout.b64 ? 64 : 52;
    uint8_t h[64];
    if (!m_file.Read(0, h, headerSize)) return Cut("the ELF header", 0, headerSize);
    // Three fields of this width start at offset 24 and move all that follows. In a 64-bit file
    // they lie at 24, 32 and 40 and `sizes` is offset 52; in a 32-bit file they lie at 24, 28 and
    // 32 and `sizes` is offset 40.
    const int w = m_layout.b64 ? 8 : 4;
    m_nMachine = m_layout.U16(h + 18);
    m_nEntry = m_layout.Word(h + 24);
    m_nPhOffset = m_layout.Word(h + 24 + w);
    m_nShOffset = m_layout.Word(h + 24 + 2 * w);
    const uint8_t* sizes = h + 24 + 3 * w + 4;  // after e_flags
    m_nPhEntSize = m_layout.U16(sizes + 2);
    m_nPhNum = m_layout.U16(sizes + 4);
    m_nShEntSize = m_layout.U16(sizes + 6);
    m_nShNum = m_layout.U16(sizes + 8);
    m_nStrIndex = m_layout.U16(sizes + 10);
    return true;
  }

  bool ReadSegments() {
    const size_t entry = m_layout.b64 ? 56 : 32;
    if (m_nPhNum == PN_XNUM) return Refuse("malformed ELF: more program headers than the header can count");
    if (m_nPhNum > 0 && m_nPhEntSize < entry)
      return Refuse(std::string("malformed ELF: program headers of ") + Number(m_nPhEntSize) +
                    std::string(" bytes, less than ") + Number(entry));
    // Both factors come from 16-bit fields, so the product cannot overflow.
    const uint64_t table = m_nPhNum * m_nPhEntSize;
    if (m_nPhNum > 0 && !m_file.Inside(m_nPhOffset, table)) return Cut("the program header table", m_nPhOffset, table);
    std::vector<uint8_t> p(entry);
    for (uint64_t i = 0; i < m_nPhNum; ++i) {
      // Steps by the size the file states but decodes only the known part, so longer entries are
      // accepted and their tails ignored.
      if (!m_file.Read(m_nPhOffset + i * m_nPhEntSize, p.data(), entry))
        return Refuse(std::string("cannot read program header ") + Number(i));
      CSegment s;
      s.nType = static_cast<uint32_t>(m_layout.U32(p.data()));
      // The two widths order their fields differently: the 64-bit header has its flags at offset
      // 4, before the file offset, while the 32-bit one has them near the end.
      if (m_layout.b64) {
        s.nOffset = m_layout.Word(p.data() + 8);
        s.nVirtual = m_layout.Word(p.data() + 16);
        s.nPhysical = m_layout.Word(p.data() + 24);
        s.nFileSize = m_layout.Word(p.data() + 32);
        s.nMemorySize = m_layout.Word(p.data() + 40);
      } else {
        s.nOffset = m_layout.Word(p.data() + 4);
        s.nVirtual = m_layout.Word(p.data() + 8);
        s.nPhysical = m_layout.Word(p.data() + 12);
        s.nFileSize = m_layout.Word(p.data() + 16);
        s.nMemorySize = m_layout.Word(p.data() + 20);
      }
      // Other segment types are dropped before the range check, so a bad range in one of them does
      // not refuse the file.
      if (s.nType != PT_LOAD) continue;
      if (!m_file.Inside(s.nOffset, s.nFileSize))
        return Cut(std::string("loadable segment ") + Number(i), s.nOffset, s.nFileSize);
      if (m_segments.size() == MAX_LOAD_SEGMENTS)
        return Refuse(std::string("the ELF has more than ") + Number(MAX_LOAD_SEGMENTS) +
                      " loadable segments: not a firmware image");
      m_segments.push_back(s);
    }
    if (m_segments.empty())
      return Refuse(
          "the ELF has no loadable segment (PT_LOAD): a relocatable object or a core file is no firmware; "
          "link it first");
    return true;
  }

  /// Decodes the section header at `p`.
  CSection DecodeSection(const uint8_t* p) const {
    CSection s;
    s.nName = static_cast<uint32_t>(m_layout.U32(p));
    s.nType = static_cast<uint32_t>(m_layout.U32(p + 4));
    const int w = m_layout.b64 ? 8 : 4;
    s.nFlags = m_layout.Word(p + 8);
    s.nAddress = m_layout.Word(p + 8 + w);
    s.nOffset = m_layout.Word(p + 8 + 2 * w);
    s.nSize = m_layout.Word(p + 8 + 3 * w);
    return s;
  }

  bool ReadSectionHeader(uint64_t index, CSection* s) {
    uint8_t p[64];
    // The stated entry size sets the distance between headers, while the bytes read depend on the
    // width alone and fit the 64-byte buffer.
    if (!m_file.Read(m_nShOffset + index * m_nShEntSize, p, m_layout.b64 ? 64 : 40))
      return Refuse(std::string("cannot read section header ") + Number(index));
    *s = DecodeSection(p);
    return true;
  }

  /// Checks every section header and keeps the loadable sections (allocated,
  /// with contents) and the section names' table; the table is read a block
  /// at a time.
  bool ReadSections() {
    // Leaves m_bSectionHeaders false, which makes Collect fall back to whole segments.
    if (m_nShOffset == 0) return true;  // no section headers
    const size_t entry = m_layout.b64 ? 64 : 40;
    if (m_nShEntSize < entry)
      return Refuse(std::string("malformed ELF: section headers of ") + Number(m_nShEntSize) +
                    std::string(" bytes, less than ") + Number(entry));
    uint64_t count = m_nShNum;
    if (count == 0) {
      // More sections than the header can count: section 0 holds the number.
      if (!m_file.Inside(m_nShOffset, entry)) return Cut("the section header table", m_nShOffset, entry);
      CSection first;
      if (!ReadSectionHeader(0, &first)) return false;
      // Section 0 may hold 0 here too; the table then counts as absent and the segments are used.
      count = first.nSize;
    }
    if (m_nStrIndex == SHN_XINDEX) {
      // So is the index of the section names then: in section 0's sh_link.
      uint8_t link[4];
      // The link field follows two 4-byte fields and four fields of the file's width: 8 + 4 * 8 =
      // 40, or 8 + 4 * 4 = 24.
      if (!m_file.Read(m_nShOffset + (m_layout.b64 ? 40 : 24), link, 4)) return Cut("section 0", m_nShOffset, entry);
      m_nStrIndex = m_layout.U32(link);
    }
    const uint64_t table = count * m_nShEntSize;
    // The count is bounded first, because a huge one from section 0 could wrap the product to a
    // small value that Inside would accept.
    if (count > m_file.Size() / entry + 1 || !m_file.Inside(m_nShOffset, table))
      return Cut("the section header table", m_nShOffset, table);
    m_bSectionHeaders = count > 0;
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(count, SECTION_BLOCK) * m_nShEntSize));
    for (uint64_t first = 0; first < count; first += SECTION_BLOCK) {
      const uint64_t n = std::min<uint64_t>(SECTION_BLOCK, count - first);
      if (!m_file.Read(m_nShOffset + first * m_nShEntSize, block.data(), static_cast<size_t>(n * m_nShEntSize)))
        return Refuse(std::string("cannot read section header ") + Number(first));
      for (uint64_t k = 0; k < n; ++k) {
        const uint64_t i = first + k;
        const CSection s = DecodeSection(block.data() + k * m_nShEntSize);
        // Section 0 is exempt because its size field may hold the section count, and SHT_NOBITS
        // sections because they occupy no file bytes.
        if (s.nType != SHT_NOBITS && s.nSize > 0 && i > 0 && !m_file.Inside(s.nOffset, s.nSize))
          return Cut(std::string("section #") + Number(i), s.nOffset, s.nSize);
        // Tested before the filter below, since the names' table is normally not an allocated
        // section. If no section has this index, m_bNames stays false and messages show numbers.
        if (i == m_nStrIndex) {
          m_names = s;
          m_bNames = s.nType != SHT_NOBITS;
        }
        if (i == 0 || (s.nFlags & SHF_ALLOC) == 0 || s.nType == SHT_NOBITS || s.nSize == 0) continue;
        if (m_loadable.size() == MAX_LOADABLE_SECTIONS)
          return Refuse(std::string("the ELF has more than ") + Number(MAX_LOADABLE_SECTIONS) +
                        " allocated sections with contents: not a firmware image");
        // The index is kept because SectionName falls back to it.
        m_loadable.emplace_back(static_cast<size_t>(i), s);
      }
    }
    return true;
  }

  /// A section's name from the section names' table, else "#index".
  std::string SectionName(size_t index, const CSection& s) {
    const std::string fallback = std::string("#") + Number(index);
    if (!m_bNames || s.nName >= m_names.nSize) return fallback;
    char text[NAME_LIMIT + 1] = {};
    // Stops at the end of the names' table: a name starting at byte 90 of a 100-byte table reads
    // at most 10 bytes. No NUL need be among them, as strnlen is bounded by the same count.
    const uint64_t count = std::min<uint64_t>(NAME_LIMIT, m_names.nSize - s.nName);
    if (!m_file.Read(m_names.nOffset + s.nName, text, static_cast<size_t>(count))) return fallback;
    const std::string name(text, strnlen(text, static_cast<size_t>(count)));
    return name.empty() ? fallback : name;
  }

  /// The pieces to write, in load-address order.
  bool Collect() {
    // Section headers decide even when none of the sections is loadable: the list then stays empty
    // and CheckWindow refuses the file, with no fallback to segments.
    if (m_bSectionHeaders) {
      for (const auto& [index, s] : m_loadable)
        m_pieces.push_back({LoadAddress(s), s.nOffset, s.nSize, std::string("section ") + SectionName(index, s)});
    } else {
      for (size_t i = 0; i < m_segments.size(); ++i) {
        const CSegment& s = m_segments[i];
        // A segment without file bytes only reserves memory, so there is nothing to write for it.
        if (s.nFileSize == 0) continue;
        m_pieces.push_back({s.nPhysical, s.nOffset, s.nFileSize, std::string("segment ") + Number(i)});
      }
    }
    // Stable, so pieces with the same load address keep the order in which the file lists them.
    std::stable_sort(m_pieces.begin(), m_pieces.end(),
                     [](const CPiece& a, const CPiece& b) { return a.nLoad < b.nLoad; });
    return true;
  }

  /// A section's load address: where its segment's physical address puts
  /// its file bytes; its own address when no segment holds them.
  uint64_t LoadAddress(const CSection& s) const {
    uint64_t load = s.nAddress;
    for (const CSegment& seg : m_segments) {
      // Tests that the section's bytes lie wholly within the segment's file bytes, by subtractions
      // that cannot wrap because the earlier conditions rule that out. A segment at offset 0x1000
      // with 0x200 bytes holds a section at 0x1100 with 0x80 bytes, since 0x100 <= 0x180; the load
      // address is then the physical address + 0x100.
      if (s.nOffset < seg.nOffset || s.nSize > seg.nFileSize || s.nOffset - seg.nOffset > seg.nFileSize - s.nSize)
        continue;
      load = seg.nPhysical + (s.nOffset - seg.nOffset);
      // Segments that meet in the file: the one whose addresses hold the section.
      if (s.nAddress >= seg.nVirtual && s.nAddress - seg.nVirtual <= seg.nMemorySize &&
          s.nSize <= seg.nMemorySize - (s.nAddress - seg.nVirtual))
        break;
    }
    // If no match also covers the section's own address, the last segment that holds its bytes has
    // decided.
    return load;
  }

  bool CheckWindow() {
    bool inside = false;
    for (const CPiece& piece : m_pieces) inside = inside || PlaceOf(piece.nLoad, piece.nSize) == WindowPlace::INSIDE;
    // Comes before the check of single pieces, so that an ELF built for another machine is
    // reported as such and not by its first stray section.
    if (!inside) {
      std::string why = std::string("no byte of the ELF's loadable data lies inside ") + FlashWindowText();
      const char* machine = MachineName(m_nMachine);
      // 8 is MIPS, as in MachineName; for it the machine is no explanation, so the message leaves
      // it out.
      if (m_nMachine != 8)
        why += std::string(": it is built for ") +
               (machine != nullptr ? machine : std::string("machine ") + Number(m_nMachine)) + ", not for this board";
      return Refuse(why);
    }
    // Refuses only pieces that are OUTSIDE. One that is neither INSIDE nor OUTSIDE passes here,
    // though it did not count as data in the window above.
    for (const CPiece& piece : m_pieces)
      if (PlaceOf(piece.nLoad, piece.nSize) == WindowPlace::OUTSIDE)
        return Refuse(piece.strWhat + std::string(" (") + Number(piece.nSize) + std::string(" bytes at ") +
                      LoadText(piece.nLoad) + std::string(") lies outside ") + FlashWindowText());
    return true;
  }

  static std::string LoadText(uint64_t address) {
    // A wider address is printed with 16 digits, as the cast would hide its upper half and show a
    // plausible but wrong address.
    if (address <= 0xFFFFFFFFull) return Hex32Text(static_cast<uint32_t>(address));
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(address));
    return text;
  }

  bool Write(const CPiece& piece) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(piece.nSize, ELF_READ_CHUNK)));
    uint32_t address = RecordAddress(piece.nLoad);
    // Each pass takes a full chunk or what is left: 150000 bytes go out as 65536, 65536 and 18928.
    // A failure midway leaves the earlier chunks with the writer.
    for (uint64_t done = 0; done < piece.nSize;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), piece.nSize - done));
      if (!m_file.Read(piece.nOffset + done, chunk.data(), count)) return Refuse("cannot read " + piece.strWhat);
      if (!m_out.Data(address, chunk.data(), count)) return Refuse(m_out.Error());
      done += count;
      address += static_cast<uint32_t>(count);
    }
    return true;
  }

  CElfFile m_file;
  CHexRecordWriter& m_out;
  CElfLayout m_layout;
  // Starts as a success; an empty strError at the end means the file was read.
  CConversion m_result;
  uint64_t m_nMachine = 0, m_nEntry = 0, m_nPhOffset = 0, m_nShOffset = 0;
  uint64_t m_nPhEntSize = 0, m_nPhNum = 0, m_nShEntSize = 0, m_nShNum = 0;
  // ReadHeader stores the header's value, which ReadSections may replace with the one from section
  // 0.
  uint64_t m_nStrIndex = 0;
  // Holds loadable segments only, so an index into it is not an index into the program header
  // table.
  std::vector<CSegment> m_segments;
  bool m_bSectionHeaders = false;
  /// The allocated sections with contents, with their indices.
  std::vector<std::pair<size_t, CSection>> m_loadable;
  // Meaningful only while m_bNames is true.
  CSection m_names{};
  bool m_bNames = false;
  std::vector<CPiece> m_pieces;
};

}  // namespace

CConversion ReadElfImage(std::istream& in, uint64_t size, CHexRecordWriter& out) {
  // A fresh reader for each file, because its lists and flags are filled once and never reset.
  return CElfReader(in, size, out).Read();
}
