// ELF, S-record and raw binary files read as the Intel HEX records they
// convert to: each fixture made by a real tool against its HEX twin made by
// the same tool, and the refusals of malformed files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/elf_reader.h"
#include "image/hex_image.h"
#include "image/image_format.h"
#include "image/image_reader.h"
#include "image/record_writer.h"
#include "tests/support/scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string DATA_DIR = LOADER_TEST_DATA_DIR;
const std::string MIPS = DATA_DIR + "/mips/";
const std::string FORMATS = DATA_DIR + "/formats/";
const std::string WINDOW = "the flash window 0x9D000000..0x9D4FFFFF";

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Put32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void Put16(Bytes& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

/// What a load gives: the range, the whole flash image and the records sent.
struct CLoaded {
  bool bLoaded = false;
  std::string strError;
  ImageFormat format = ImageFormat::AUTO;
  bool bComplete = false;
  uint32_t nStart = 0, nLength = 0;
  uint16_t nCrc = 0;
  Bytes flash;
  std::vector<Bytes> records;
};

CLoaded Load(const std::string& path, const CImageInput& input = {}) {
  CHexImage image;
  image.SetInput(input);
  CLoaded loaded;
  loaded.bLoaded = image.LoadHexFile(path);
  loaded.strError = image.LoadError();
  loaded.bComplete = image.IsComplete();
  if (!loaded.bLoaded) return loaded;
  loaded.format = image.Format();
  image.BuildImage(&loaded.nStart, &loaded.nLength, &loaded.nCrc);
  loaded.flash.assign(CHexImage::FlashImage(), CHexImage::FlashImage() + FLASH_IMAGE_SIZE);
  image.Rewind();
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  for (uint16_t n; (n = image.ReadRecord(buffer, 995)) != 0;) loaded.records.emplace_back(buffer, buffer + n);
  return loaded;
}

/// The error of loading `bytes` as a file named `name`, or "" when it loads.
std::string Refusal(const CScratchDir& dir, const std::string& name, const Bytes& bytes, bool* complete = nullptr) {
  const std::string path = dir.File(name);
  WriteBytes(path, bytes);
  const CLoaded loaded = Load(path);
  if (complete != nullptr) *complete = loaded.bComplete;
  return loaded.bLoaded ? "" : loaded.strError;
}

}  // namespace

// The range, CRC, every flash byte and every record sent are those of the
// twin that the same tool made (objcopy -O ihex from the ELF, srec_cat back
// from its S-records, objcopy -O ihex beside -O binary).
TEST(ImageFormats, EachFixtureLoadsAsItsHexTwin) {
  const struct {
    std::string file, twin;
    ImageFormat format;
    bool bSameRecords;  ///< the twin's records are the ones this loader makes
  } CASES[] = {
      {MIPS + "fw.elf", MIPS + "fw.hex", ImageFormat::ELF, true},
      {FORMATS + "fw-be.elf", FORMATS + "fw-be.hex", ImageFormat::ELF, true},
      {FORMATS + "fw-64.elf", FORMATS + "fw-64.hex", ImageFormat::ELF, true},
      {FORMATS + "fw-objcopy.srec", MIPS + "fw.hex", ImageFormat::SREC, true},
      {FORMATS + "fw.s37", FORMATS + "fw.s37.hex", ImageFormat::SREC, false},
      {FORMATS + "fw.s37", MIPS + "fw.hex", ImageFormat::SREC, true},
      // A binary has no entry point: no start record.
      {FORMATS + "flash.bin", FORMATS + "flash.hex", ImageFormat::BIN, false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.file + " against " + c.twin);
    const CLoaded file = Load(c.file);
    const CLoaded twin = Load(c.twin);
    ASSERT_TRUE(file.bLoaded) << file.strError;
    ASSERT_TRUE(twin.bLoaded) << twin.strError;
    EXPECT_EQ(file.format, c.format);
    EXPECT_TRUE(file.bComplete);
    EXPECT_EQ(file.nStart, 0x9D000000u);
    EXPECT_EQ(file.nStart, twin.nStart);
    EXPECT_EQ(file.nLength, twin.nLength);
    EXPECT_EQ(file.nCrc, twin.nCrc);
    EXPECT_TRUE(file.flash == twin.flash);
    if (c.bSameRecords) {
      EXPECT_EQ(file.records, twin.records);
    }
  }
}

// Sections are placed at their load addresses: .data is linked for RAM and
// stored in flash right behind .text, and the .bss between is no data.
TEST(ImageFormats, ElfDataGoesToItsLoadAddress) {
  const CLoaded elf = Load(MIPS + "fw.elf");
  ASSERT_TRUE(elf.bLoaded) << elf.strError;
  const Bytes file = ReadBytes(MIPS + "fw.elf");
  // .text: 0xB20 bytes at file offset 0xE0; .data: 0x510 bytes at 0xC00, load address 0x9D000B20.
  EXPECT_TRUE(std::equal(file.begin() + 0xE0, file.begin() + 0xE0 + 0xB20, elf.flash.begin()));
  EXPECT_TRUE(std::equal(file.begin() + 0xC00, file.begin() + 0xC00 + 0x510, elf.flash.begin() + 0xB20));
  EXPECT_EQ(elf.nLength, 0xB20u + 0x510u);
  // The entry point (0xBFC00000) is the start record before the end record.
  ASSERT_GE(elf.records.size(), 2u);
  EXPECT_EQ(elf.records[elf.records.size() - 2], (Bytes{0x04, 0x00, 0x00, 0x05, 0xBF, 0xC0, 0x00, 0x00, 0x78}));
  EXPECT_EQ(elf.records.back(), (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
}

// Without section headers the PT_LOAD segments' file bytes go to their
// physical addresses: the same image here.
TEST(ImageFormats, ElfWithoutSectionHeadersUsesItsSegments) {
  CScratchDir dir;
  Bytes elf = ReadBytes(MIPS + "fw.elf");
  Put32(elf, 32, 0);  // e_shoff
  Put16(elf, 48, 0);  // e_shnum
  Put16(elf, 50, 0);  // e_shstrndx
  WriteBytes(dir.File("segments.elf"), elf);
  const CLoaded segments = Load(dir.File("segments.elf"));
  const CLoaded twin = Load(MIPS + "fw.hex");
  ASSERT_TRUE(segments.bLoaded) << segments.strError;
  EXPECT_EQ(segments.nLength, twin.nLength);
  EXPECT_EQ(segments.nCrc, twin.nCrc);
  EXPECT_TRUE(segments.flash == twin.flash);
}

TEST(ImageFormats, BinaryGoesToTheWindowStartOrItsAddress) {
  const CLoaded start = Load(FORMATS + "flash.bin");
  CImageInput moved;
  moved.bAddressGiven = true;
  moved.nAddress = 0x9D010000;
  const CLoaded there = Load(FORMATS + "flash.bin", moved);
  ASSERT_TRUE(start.bLoaded && there.bLoaded) << there.strError;
  EXPECT_EQ(there.nStart, 0x9D010000u);
  EXPECT_EQ(there.nLength, start.nLength);
  EXPECT_EQ(there.nCrc, start.nCrc);
  EXPECT_TRUE(std::equal(start.flash.begin(), start.flash.begin() + start.nLength, there.flash.begin() + 0x10000));

  // The physical address names the same bytes; the window's last byte is
  // the last a binary may fill.
  moved.nAddress = 0x1D010000;
  EXPECT_EQ(Load(FORMATS + "flash.bin", moved).nStart, 0x9D010000u);
  moved.nAddress = 0x9D500000 - static_cast<uint32_t>(start.nLength);
  EXPECT_TRUE(Load(FORMATS + "flash.bin", moved).bLoaded);
  moved.nAddress += 4;
  EXPECT_EQ(Load(FORMATS + "flash.bin", moved).strError,
            "the binary (4144 bytes) is larger than " + WINDOW + " from 0x9D4FEFD4 (4140 bytes)");
}

// What is told from the content, and what only a name or --format makes a binary.
TEST(ImageFormats, FormatIsToldFromTheContent) {
  const struct {
    std::string head, name;
    ImageFormat format;
  } CASES[] = {
      {"\x7F"
       "ELF\x01\x01",
       "fw.hex", ImageFormat::ELF},
      {":10000000", "fw.bin", ImageFormat::HEX},
      {"\r\n\n  :00000001FF", "firmware", ImageFormat::HEX},
      {"S00600004844521B", "fw.hex", ImageFormat::SREC},
      {"\nS9030000FC", "fw", ImageFormat::SREC},
      {"", "empty.hex", ImageFormat::HEX},  // refused by the HEX reader: no data
      {std::string("\x00\x01\x02", 3), "flash.BIN", ImageFormat::BIN},
      {std::string("\x00\x01\x02", 3), "flash.hex", ImageFormat::AUTO},
      {"hello", "notes.txt", ImageFormat::AUTO},
      {"SX", "x", ImageFormat::AUTO},
      {"\x7F"
       "EL",
       "x.bin", ImageFormat::BIN},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectImageFormat(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size(), c.name), c.format);
  }
  // Never a fallback: a HEX file whose first line is broken is refused as
  // HEX, and a file of none of the formats is not programmed as bytes.
  CScratchDir dir;
  EXPECT_EQ(Refusal(dir, "broken.hex", {'1', '0', '0', '0', '\n'}),
            "not a firmware file that the loader reads: neither ELF, Intel HEX (lines that begin with ':') nor "
            "S-records (lines that begin with S0 to S9); for a raw binary give --format bin");
  WriteBytes(dir.File("data.img"), {1, 2, 3});
  CImageInput bin;
  bin.format = ImageFormat::BIN;
  const CLoaded asked = Load(dir.File("data.img"), bin);
  EXPECT_TRUE(asked.bLoaded) << asked.strError;
  EXPECT_EQ(asked.nLength, 6u);  // 3 bytes: the range widens by the remainder
}

// Cut and malformed ELF files, each refused with its reason.
TEST(ImageFormats, MalformedElfIsRefusedWithItsReason) {
  const Bytes good = ReadBytes(MIPS + "fw.elf");
  const auto with = [&good](auto change) {
    Bytes bytes = good;
    change(bytes);
    return bytes;
  };
  const std::string cut = "cut short or malformed ELF: ";
  const struct {
    const char* what;
    Bytes bytes;
    std::string reason;
    bool bComplete;
  } CASES[] = {
      {"cut in its header", Bytes(good.begin(), good.begin() + 40),
       cut + "the ELF header (52 bytes at offset 0) runs past the end of the file (40 bytes)", false},
      {"cut in its first segment", Bytes(good.begin(), good.begin() + 3000),
       cut + "loadable segment 0 (2848 bytes at offset 224) runs past the end of the file (3000 bytes)", false},
      {"cut before its section headers", Bytes(good.begin(), good.begin() + 0x1300),
       cut + "the section header table (360 bytes at offset 4904) runs past the end of the file (4864 bytes)", false},
      {"class 3", with([](Bytes& b) { b[4] = 3; }), "malformed ELF: class 3 is neither 32-bit (1) nor 64-bit (2)",
       true},
      {"byte order 0", with([](Bytes& b) { b[5] = 0; }),
       "malformed ELF: byte order 0 is neither little (1) nor big-endian (2)", true},
      {"short program headers", with([](Bytes& b) { Put16(b, 42, 16); }),
       "malformed ELF: program headers of 16 bytes, less than 32", true},
      {"short section headers", with([](Bytes& b) { Put16(b, 46, 20); }),
       "malformed ELF: section headers of 20 bytes, less than 40", true},
      {"a section past the end", with([](Bytes& b) { Put32(b, 0x1328 + 3 * 40 + 16, 0x10000); }),
       cut + "section #3 (2848 bytes at offset 65536) runs past the end of the file (5264 bytes)", false},
      {"no program headers", with([](Bytes& b) { Put16(b, 44, 0); }),
       "the ELF has no loadable segment (PT_LOAD): a relocatable object or a core file is no firmware; link it first",
       true},
      {".data stored in RAM", with([](Bytes& b) { Put32(b, 52 + 32 + 12, 0x80000000); }),
       "section .data (1296 bytes at 0x80000000) lies outside " + WINDOW, true},
      {"an x86-64 program", ReadBytes(FORMATS + "x86-64.elf"),
       "no byte of the ELF's loadable data lies inside " + WINDOW + ": it is built for x86-64, not for this board",
       true},
  };
  CScratchDir dir;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    bool complete = true;
    EXPECT_EQ(Refusal(dir, "bad.elf", c.bytes, &complete), c.reason);
    EXPECT_EQ(complete, c.bComplete);
  }
}

// S-records are checked as the HEX reader checks its records, line by line.
TEST(ImageFormats, MalformedSrecIsRefusedWithItsLine) {
  // 4 bytes at 0x9D000000, then its count and termination.
  const std::string data = "S3099D000000010203044F\n";
  const std::string tail = "S5030001FB\nS7059D0000005D\n";
  const struct {
    const char* what;
    std::string text;
    std::string reason;  ///< "" when it loads
    bool bComplete;
  } CASES[] = {
      {"good", "S0030000FC\n" + data + tail, "", true},
      {"CR LF and trailing blanks", "S0030000FC\r\n" + data.substr(0, 22) + "  \r\n" + tail, "", true},
      {"no termination record", data, "", false},
      {"checksum", "S0030000FC\nS3099D0000000102030450\n", "line 2: checksum mismatch", true},
      {"byte count", "S30A9D000000010203044F\n", "line 1: byte count 10 disagrees with the 9 bytes on the line", true},
      {"digit", "S3099D000000010G03044F\n", "line 1: '0G' is not a hexadecimal digit pair", true},
      {"odd digits", "S3099D000000010203044\n", "line 1: odd number of hexadecimal digits", true},
      {"S4", data + "S4030000FC\n", "line 2: record type S4 is not used", true},
      {"short S3", "S3039D005F\n", "line 1: S3 needs 4 address bytes", true},
      {"count", data + "S5030002FA\n", "line 2: S5 counts 2 data records, the file has 1 before it", true},
      {"after the end", data + tail + data, "line 4: a record after the termination record of line 3", true},
      {"not a record", data + ":00000001FF\n", "line 2: not an S-record (it does not begin with S0 to S9)", true},
      {"too long", "S3" + std::string(600, '0') + "\n", "line 1: line too long for an S-record", true},
      {"outside the window", data + "S30980000000010203046C\n", "line 2: data at 0x80000000 lies outside " + WINDOW,
       true},
      {"S1 addresses", "S107000001020304EE\nS9030000FC\n",
       "no data inside " + WINDOW +
           ": S1 and S2 records have 16- and 24-bit addresses, which cannot reach it (S3 "
           "records can)",
       true},
  };
  CScratchDir dir;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    bool complete = false;
    EXPECT_EQ(Refusal(dir, "fw.srec", Bytes(c.text.begin(), c.text.end()), &complete), c.reason);
    EXPECT_EQ(complete, c.bComplete);
  }
}

// The generated records: 16 data bytes, none across 64 KiB, an extended
// linear address record where the upper address changes, then the start
// and end records.
TEST(ImageFormats, RecordWriterLayout) {
  std::string text;
  CHexRecordWriter writer([&text](const char* piece, size_t length) {
    text.append(piece, length);
    return std::string();
  });
  Bytes ramp(40);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(writer.Data(0x9D00FFF8, ramp.data(), 20));       // crosses 64 KiB
  ASSERT_TRUE(writer.Data(0x9D01000C, ramp.data() + 20, 20));  // continues it
  ASSERT_TRUE(writer.Data(0x9D020000, ramp.data(), 2));        // a gap: new records
  ASSERT_TRUE(writer.Finish(true, 0x9D000000));
  EXPECT_EQ(text,
            ":020000049D005D\n"
            ":08FFF8000001020304050607E5\n"
            ":020000049D015C\n"
            ":1000000008090A0B0C0D0E0F1011121314151617F8\n"
            ":1000100018191A1B1C1D1E1F2021222324252627E8\n"
            ":020000049D025B\n"
            ":020000000001FD\n"
            ":040000059D0000005A\n"
            ":00000001FF\n");
}
