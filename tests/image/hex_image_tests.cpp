/*
 * Drives CHexImage from HEX text to its two results: the flash image with its range and CRC, and
 * the records handed out one by one. A test composes text with CHexWriter or takes a fixture file,
 * loads it, then calls BuildImage for the first result or Rewind and ReadRecord for the second.
 * The image is reached through a static function, so it shows the latest build and must be built
 * after a load before its bytes are checked. A refused load leaves the earlier file in place,
 * which decides the order of steps in several tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "../core/hex_writer.h"
#include "image/hex_image.h"
#include "platform/file_prompt.h"
#include "protocol/frame_codec.h"
#include "tests/image/image_test_support.h"
#include "tests/support/scratch_dir.h"

namespace {

using image_test::Bytes;
using image_test::Ramp;
using image_test::ReadAll;
namespace fs = std::filesystem;

const std::string DATA_DIR = LOADER_TEST_DATA_DIR;

/// Content of the fixtures made by objcopy and srec_cat from the same binary.
Bytes ToolSampleBytes() {
  Bytes bytes(301);
  // The cast keeps the low 8 bits, and the shifted term changes the pattern every 8 bytes. For i =
  // 8 the sum is 296 + 1 = 297, stored as 41. The fixtures hold exactly these bytes, so the
  // formula and the files must change together.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
  return bytes;
}

// Replaces each occurrence of `from`, which must not be empty: an empty string is found at every
// position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Stepping past the inserted text keeps the search out of it. With "\n" replaced by "\r\n", a
  // search resumed at the same position would find the new "\n" again and never end.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// The three outputs of BuildImage in one value. The length is the widened one that the CRC covers,
// not the number of bytes in the file.
struct CRange {
  uint32_t m_nStart = 0;
  uint32_t m_nLength = 0;
  uint16_t m_nCrc = 0;
};

// Places the loaded records in the flash image as a side effect, so some tests call it and drop
// the result before they look at FlashImage().
CRange Build(CHexImage& image) {
  CRange range;
  image.BuildImage(&range.m_nStart, &range.m_nLength, &range.m_nCrc);
  return range;
}

// GoogleTest constructs a new fixture for each test, so m_image starts without a file and the
// directory is the test's own. The flash image is not part of the fixture and outlives it.
class HexImageTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, const std::string& name = "image.hex") {
    const std::string path = m_dir + "/" + name;
    // Binary mode keeps CR and LF as given, which the line-end tests rely on. The temporary stream
    // is closed at the end of the statement, so the file is complete before its path is used.
    // Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  bool Load(const std::string& text, const std::string& name = "image.hex") {
    return m_image.LoadHexFile(Write(text, name));
  }

  // Must stay declared before m_dir, whose initialiser calls Path() on it: members are initialised
  // in declaration order.
  CScratchDir m_scratch{"hex-image"};
  std::string m_dir = m_scratch.Path();
  CHexImage m_image;
};

// ---- Range, placement and CRC ---------------------------------------------

struct CRangeCase {
  const char* m_szName;
  std::string m_strText;
  uint32_t m_nStart;
  Bytes m_range;  ///< the expected bytes of the whole range, 0xFF padding included
};

// Surrounds the bytes with erased-flash values: `lead` for a start address rounded down, `tail`
// for a length widened at the end.
Bytes Padded(Bytes bytes, size_t lead, size_t tail) {
  bytes.insert(bytes.begin(), lead, 0xFF);
  bytes.insert(bytes.end(), tail, 0xFF);
  return bytes;
}

TEST_F(HexImageTest, RangeStartLengthAndCrc) {
  // The start is rounded down to a multiple of 4, then the length grows by its own remainder
  // modulo 4, which is not rounding up. 7 bytes leave remainder 3 and become 10; 3 bytes at offset
  // 1 make 4 from the rounded start and stay 4.
  const std::vector<CRangeCase> cases = {
      {"5 bytes: length 6", CHexWriter().Linear(0x9D00).Data(0, Ramp(5)).End().Text(), 0x9D000000,
       Padded(Ramp(5), 0, 1)},
      {"6 bytes: length 8", CHexWriter().Linear(0x9D00).Data(0, Ramp(6)).End().Text(), 0x9D000000,
       Padded(Ramp(6), 0, 2)},
      {"7 bytes: length 10, not 8", CHexWriter().Linear(0x9D00).Data(0, Ramp(7)).End().Text(), 0x9D000000,
       Padded(Ramp(7), 0, 3)},
      {"3 bytes at 0x9D000001", CHexWriter().Linear(0x9D00).Data(1, Ramp(3)).End().Text(), 0x9D000000,
       Padded(Ramp(3), 1, 0)},
      {"ELA 0x1D00 lands at index 0", CHexWriter().Linear(0x1D00).Data(0, Ramp(16)).End().Text(), 0x9D000000, Ramp(16)},
      {"boot area and aliases above it skipped",
       CHexWriter()
           .Linear(0x1FC0)
           .Data(0, Ramp(16, 0xA0))
           .Linear(0x9D00)
           .Data(0x40, Ramp(8))
           .Linear(0x9FC0)
           .Data(0, Ramp(16, 0xB0))
           .Linear(0xBFC0)
           .Data(0x100, Ramp(16, 0xC0))
           .Linear(0xBD00)
           .Data(0, Ramp(16, 0xD0))
           .End()
           .Text(),
       0x9D000040, Ramp(8)},
      {"data after an end-of-file record is placed",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(4)).End().Linear(0x9D00).Data(4, Ramp(4, 0x50)).End().Text(),
       0x9D000000,
       [] {
         Bytes b = Ramp(4);
         Bytes t = Ramp(4, 0x50);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"later records overwrite, gaps read 0xFF",
       CHexWriter()
           .Linear(0x9D00)
           .Data(0, Ramp(8))
           .Data(2, {0xAA, 0xBB})
           .Data(12, {0x01, 0x02, 0x03, 0x04})
           .End()
           .Text(),
       0x9D000000, Bytes{0x10, 0x11, 0xAA, 0xBB, 0x14, 0x15, 0x16, 0x17, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}},
      {"range ends past the window: padding reads 0xFF", CHexWriter().Linear(0x9D4F).Data(0xFFFC, Ramp(3)).End().Text(),
       0x9D4FFFFC, Padded(Ramp(3), 0, 3)},
  };
  for (const CRangeCase& c : cases) {
    SCOPED_TRACE(c.m_szName);
    // Has to stop the test: a refused load keeps the earlier file, so going on would check the
    // previous case's image against this case's values.
    ASSERT_TRUE(Load(c.m_strText)) << m_image.LoadError();
    const CRange range = Build(m_image);
    EXPECT_EQ(range.m_nStart, c.m_nStart);
    EXPECT_EQ(range.m_nLength, c.m_range.size());
    // The CRC runs over the padding too, so the expected value is computed from the padded bytes.
    EXPECT_EQ(range.m_nCrc, ComputeCrc16(c.m_range.data(), static_cast<uint32_t>(c.m_range.size())));
    // The part of the range inside the image holds the placed bytes.
    const uint32_t index = c.m_nStart - FLASH_IMAGE_BASE;
    // In the last case the range starts at index 0x4FFFFC and is 6 bytes long, but the image ends
    // 4 bytes later. Without the limit the comparison would read beyond the array.
    const size_t inside = std::min<size_t>(c.m_range.size(), FLASH_IMAGE_SIZE - index);
    EXPECT_EQ(Bytes(CHexImage::FlashImage() + index, CHexImage::FlashImage() + index + inside),
              Bytes(c.m_range.begin(), c.m_range.begin() + inside));
  }
}

TEST_F(HexImageTest, RebuildLeavesNoBytesOfAnEarlierFile) {
  ASSERT_TRUE(Load(CHexWriter().Linear(0x9D00).Data(0x100, Ramp(16)).Linear(0x9D40).Data(0, Ramp(16)).End().Text()));
  // This build puts the first file's bytes into the image. Without it the second build would have
  // nothing old to clear and the test would prove nothing.
  Build(m_image);
  ASSERT_TRUE(Load(CHexWriter().Linear(0x9D00).Data(0x200, Ramp(4)).End().Text()));
  Build(m_image);
  const uint8_t* flash = CHexImage::FlashImage();
  // The first and last byte of both earlier records; index 0x400000 is address 0x9D400000 less the
  // base 0x9D000000.
  for (uint32_t i : {0x100u, 0x10Fu, 0x400000u, 0x40000Fu}) EXPECT_EQ(flash[i], 0xFF) << "index " << i;
  EXPECT_EQ(flash[0x200], 0x10);
}

TEST_F(HexImageTest, NoFileGivesEmptyResult) {
  EXPECT_FALSE(m_image.IsLoaded());
  EXPECT_FALSE(m_image.Rewind());
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  EXPECT_EQ(m_image.ReadRecord(buffer, 995), 0);
  const CRange range = Build(m_image);
  EXPECT_EQ(range.m_nStart, 0u);
  EXPECT_EQ(range.m_nLength, 0u);
  EXPECT_EQ(range.m_nCrc, 0);
}

// ---- Files made by real tools ----------------------------------------------

TEST_F(HexImageTest, FilesFromObjcopyAndSrecCatGiveTheSameImage) {
  // objcopy writes CR LF, 16-byte records and a start-linear-address record;
  // srec_cat writes LF, 32-byte records at the 0x1D000000 alias. Same binary,
  // so the same image. The CRC was computed by srec_cat over the same range.
  const Bytes expected = ToolSampleBytes();
  for (const char* name : {"objcopy_sample.hex", "srec_cat_sample.hex"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(m_image.LoadHexFile(DATA_DIR + "/" + name)) << m_image.LoadError();
    const CRange range = Build(m_image);
    EXPECT_EQ(range.m_nStart, 0x9D000000u);
    EXPECT_EQ(range.m_nLength, 302u);  // 301 bytes: remainder 1 gains one byte
    EXPECT_EQ(range.m_nCrc, 0x395E);
    // Compares the 301 bytes of the binary itself; the one padding byte is covered by the length
    // and the CRC.
    EXPECT_EQ(Bytes(CHexImage::FlashImage(), CHexImage::FlashImage() + expected.size()), expected);
    // The two files split the same binary into records of different size, so the count is held
    // against what the file itself hands out, not against a fixed number.
    EXPECT_EQ(static_cast<size_t>(m_image.m_nTotalLines), ReadAll(m_image).size());
  }
}

TEST_F(HexImageTest, ShippedSampleLoads) {
  ASSERT_TRUE(m_image.LoadHexFile(DATA_DIR + "/sample.hex")) << m_image.LoadError();
  const CRange range = Build(m_image);
  EXPECT_EQ(range.m_nStart, 0x9D000000u);
  EXPECT_EQ(range.m_nLength, 1120u);
}

// ---- Refusals ----------------------------------------------------------------

struct CRefusal {
  const char* m_szName;
  std::string m_strText;
  std::string m_strReason;
};

TEST_F(HexImageTest, RefusesInvalidFilesWithLineAndReason) {
  const std::string ela = CHexWriter().Linear(0x9D00).Text();  // line 1
  const std::string good = CHexWriter().Data(0, Ramp(4)).Text();
  // A maximal record is 521 characters; one more digit pair is too long.
  std::string maximal = CHexWriter().Data(0, Bytes(255, 0x5A)).Text();
  // Drops the line end so that a case can append "00" to the same line. The 521 characters are the
  // colon and 260 bytes of two digits each: 4 header bytes, 255 data bytes and the checksum.
  maximal.pop_back();
  // The messages also fix the order of checks: in "count disagrees" the checksum is wrong too (B7,
  // where the bytes need B5), yet the count is reported. The NUL case passes an explicit length of
  // 10, since a plain literal would end at the NUL. The segment case has base 0x1000, times 16 is
  // 0x10000, reported as 0x80010000. The last three reasons name no line, as no single record is
  // at fault.
  const std::vector<CRefusal> cases = {
      {"no colon", ela + "10000000\n", "line 2: does not start with ':'"},
      {"leading blank before colon", ela + " " + good, "line 2: does not start with ':'"},
      {"blank lines count in the line number", ela + "\n  \n" + ":04000\n", "line 4: odd number of hex digits"},
      {"odd digit count", ela + ":04000000101112131\n", "line 2: odd number of hex digits"},
      {"non-hex digit", ela + ":0400000010111G1314\n", "line 2: 'G' is not a hex digit (column 15)"},
      {"NUL byte", ela + std::string(":04000000\0", 10) + "0111213B8\n",
       "line 2: byte 0x00 is not a hex digit (column 10)"},
      {"too short", ela + ":0000\n", "line 2: record too short"},
      {"count disagrees", ela + ":0500000010111213B7\n",
       "line 2: byte count 5 disagrees with the 4 data bytes on the line"},
      {"checksum", ela + ":0400000010111213B7\n", "line 2: checksum mismatch"},
      {"unknown type", ela + CHexWriter().Record(0x06, 0, {}).Text(), "line 2: unknown record type 06"},
      {"longer than a record", ela + maximal + "00\n", "line 2: longer than a record can be (521 characters)"},
      {"ELA with one byte", CHexWriter().Record(0x04, 0, {0x9D}).Text(),
       "line 1: record type 04 needs 2 data bytes, has 1"},
      {"EOF with data", ela + good + CHexWriter().Record(0x01, 0, {0}).Text(),
       "line 3: record type 01 needs 0 data bytes, has 1"},
      {"below the window", CHexWriter().Linear(0x9CFF).Data(0xFFF0, Ramp(16)).End().Text(),
       "line 2: data at 0x9CFFFFF0 lies outside the flash window 0x9D000000..0x9D4FFFFF"},
      {"segment base only", CHexWriter().Record(0x02, 0, {0x10, 0x00}).Data(0, Ramp(4)).End().Text(),
       "line 2: data at 0x80010000 lies outside the flash window 0x9D000000..0x9D4FFFFF"},
      {"above the window", CHexWriter().Linear(0x9D50).Data(0, Ramp(4)).End().Text(),
       "line 2: data at 0x9D500000 lies outside the flash window 0x9D000000..0x9D4FFFFF"},
      {"just below the boot area", CHexWriter().Linear(0x9FBF).Data(0xFFF0, Ramp(16)).End().Text(),
       "line 2: data at 0x9FBFFFF0 lies outside the flash window 0x9D000000..0x9D4FFFFF"},
      {"runs past the end", CHexWriter().Linear(0x9D4F).Data(0xFFF8, Ramp(16)).End().Text(),
       "line 2: data at 0x9D4FFFF8 runs past the end of the flash window 0x9D000000..0x9D4FFFFF"},
      {"only boot-area data", CHexWriter().Linear(0x9FC0).Data(0, Ramp(4)).End().Text(),
       "no data record inside the flash window"},
      {"empty file", "", "no data record inside the flash window"},
      {"blank lines only", "\n \r\n\t\n", "no data record inside the flash window"},
  };
  // No case loads, so IsLoaded() stays false from one to the next. The accepted file has to come
  // after the loop, because a later refusal would keep it loaded.
  for (const CRefusal& c : cases) {
    SCOPED_TRACE(c.m_szName);
    EXPECT_FALSE(Load(c.m_strText));
    EXPECT_EQ(m_image.LoadError(), c.m_strReason);
    EXPECT_FALSE(m_image.IsLoaded());
  }
  // The same maximal line is accepted.
  EXPECT_TRUE(Load(ela + maximal + "\n")) << m_image.LoadError();
  // A successful load clears the reason left by the refusals before it.
  EXPECT_EQ(m_image.LoadError(), "");
}

TEST_F(HexImageTest, RefusesFilesThatCannotBeRead) {
  EXPECT_FALSE(m_image.LoadHexFile(m_dir + "/missing.hex"));
  EXPECT_EQ(m_image.LoadError(), "cannot open " + m_dir + "/missing.hex: No such file or directory");
  // On Linux a directory can be opened for reading, so a check of the open call alone would let it
  // through.
  EXPECT_FALSE(m_image.LoadHexFile(m_dir));
  EXPECT_EQ(m_image.LoadError(), "cannot open " + m_dir + ": Is a directory");
  EXPECT_FALSE(m_image.IsLoaded());
  EXPECT_EQ(m_image.Path(), "");
}

TEST_F(HexImageTest, RefusesAFileOverTheSizeLimitFromItsSize) {
  // Sparse: nothing is written, and nothing must be read either.
  const std::string path = Write("");
  // One byte over the limit of 128 MiB, so the test pins the exact boundary.
  fs::resize_file(path, 128u * 1024 * 1024 + 1);
  EXPECT_FALSE(m_image.LoadHexFile(path));
  EXPECT_EQ(m_image.LoadError(), "cannot open " + path + ": larger than 128 MiB");
}

TEST_F(HexImageTest, RefusesAFileThatWritesTheWindowOverAndOver) {
  // The same maximal record again and again: 20 MiB of records for a 5 MiB
  // window is more than a run could ever need, and more than is kept.
  const std::string line = CHexWriter().Data(0, Bytes(255, 0xA5)).Text();
  const size_t repeats = 20u * 1024 * 1024 / 259 + 1;
  std::string text = CHexWriter().Linear(0x9D00).Text();
  text.reserve(text.size() + line.size() * repeats);
  for (size_t i = 0; i < repeats; ++i) text += line;
  EXPECT_FALSE(Load(text));
  EXPECT_EQ(m_image.LoadError(), "line " + std::to_string(repeats + 1) +
                                     ": the records hold more than 20 MiB for the 5 MiB flash window: the file "
                                     "writes the same addresses over and over");
}

TEST_F(HexImageTest, RefusedLoadKeepsTheEarlierFile) {
  const std::string text = CHexWriter().Linear(0x9D00).Data(0, Ramp(4)).Data(4, Ramp(4, 0x40)).End().Text();
  const std::string path = Write(text, "good.hex");
  ASSERT_TRUE(m_image.LoadHexFile(path));
  const CRange before = Build(m_image);
  ASSERT_TRUE(m_image.Rewind());
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  // Leaves the run one record in, so that a refusal which reset the position would show. The 7
  // bytes are 4 header bytes, 2 data bytes and the checksum.
  ASSERT_EQ(m_image.ReadRecord(buffer, 995), 7);  // the ELA record

  // Three different refusals follow: a wrong checksum (FE instead of FF), a file that does not
  // exist, and a prompt that returns false without choosing a file.
  EXPECT_FALSE(Load(":00000001FE\n", "bad.hex"));
  EXPECT_FALSE(m_image.LoadHexFile(m_dir + "/missing.hex"));
  SetOpenFilePrompt([](const std::string&, std::string*) { return false; });
  EXPECT_FALSE(m_image.LoadHexFile());
  SetOpenFilePrompt({});

  EXPECT_TRUE(m_image.IsLoaded());
  EXPECT_EQ(m_image.Path(), path);
  EXPECT_EQ(m_image.m_nTotalLines, 4);
  EXPECT_EQ(m_image.m_nLinesRead, 1);
  // The run goes on where it was: the next record is the first data record.
  EXPECT_EQ(m_image.ReadRecord(buffer, 995), 9);
  // Byte 4 is the first data byte, after the count, two address bytes and the type; 0x10 is the
  // first value of the first ramp, while the second data record starts with 0x40.
  EXPECT_EQ(buffer[4], 0x10);
  // Building again after the refusals shows that the records themselves were kept, not just the
  // path and the counters.
  const CRange after = Build(m_image);
  EXPECT_EQ(after.m_nStart, before.m_nStart);
  EXPECT_EQ(after.m_nLength, before.m_nLength);
  EXPECT_EQ(after.m_nCrc, before.m_nCrc);
}

TEST_F(HexImageTest, PromptedLoadUsesTheChosenFile) {
  const std::string path = Write(CHexWriter().Linear(0x9D00).Data(0, Ramp(8)).End().Text());
  std::string filter;
  // The prompt is set by a free function, not on m_image, and captures locals by reference, so it
  // must be removed before the test returns. The load below is an EXPECT, not an ASSERT, so that a
  // failure still reaches the reset.
  SetOpenFilePrompt([&](const std::string& f, std::string* chosen) {
    filter = f;
    *chosen = path;
    return true;
  });
  EXPECT_TRUE(m_image.LoadHexFile());
  SetOpenFilePrompt({});
  EXPECT_EQ(filter, "Hex File (*.hex)|*.hex|");
  EXPECT_EQ(m_image.Path(), path);
  EXPECT_EQ(Build(m_image).m_nLength, 8u);
}

// ---- Handing out records ---------------------------------------------------

TEST_F(HexImageTest, LineEndsAndBlankLinesDoNotChangeTheRecords) {
  const std::string lf = CHexWriter()
                             .Linear(0x9D00)
                             .Data(0, Ramp(16))
                             .Data(0x10, Ramp(5, 0x80))
                             .Linear(0x9D01)
                             .Data(0, Ramp(3))
                             .End()
                             .Text();
  ASSERT_TRUE(Load(lf));
  const std::vector<Bytes> records = ReadAll(m_image);
  const CRange range = Build(m_image);
  ASSERT_EQ(records.size(), 6u);
  // Count, address, type, 16 data bytes and checksum, 21 bytes in all. The first 20 add up to
  // 0x188, and 0x100 - 0x88 gives the checksum 0x78.
  EXPECT_EQ(records[1], (Bytes{0x10, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                               0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x78}));

  const std::vector<std::pair<const char*, std::string>> variants = {
      {"CR LF", Replace(lf, "\n", "\r\n")},
      {"CR only", Replace(lf, "\n", "\r")},
      {"no final line end", lf.substr(0, lf.size() - 1)},
      {"blank lines everywhere", "\n  \n" + Replace(lf, "\n", "\n\t \r\n\n") + "\n\n"},
      {"trailing blanks", Replace(lf, "\n", "  \r\n")},
  };
  for (const auto& [name, text] : variants) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Load(text)) << m_image.LoadError();
    // Counts records, so blank lines add nothing here, although they do count in the line numbers
    // of error messages.
    EXPECT_EQ(m_image.m_nTotalLines, 6);
    EXPECT_EQ(ReadAll(m_image), records);
    const CRange other = Build(m_image);
    EXPECT_EQ(other.m_nStart, range.m_nStart);
    EXPECT_EQ(other.m_nLength, range.m_nLength);
    EXPECT_EQ(other.m_nCrc, range.m_nCrc);
  }
}

TEST_F(HexImageTest, EachRecordIsHandedOutOnceAndProgressReachesItsRange) {
  CHexWriter writer;
  writer.Linear(0x9D00);
  // Each record starts its ramp at its own number, so a lost, repeated or swapped record shows up
  // in the data as well as in the address.
  for (uint16_t i = 0; i < 20; ++i) writer.Data(static_cast<uint16_t>(i * 16), Ramp(16, static_cast<uint8_t>(i)));
  writer.Data(0x400, Bytes(255, 0xC3));  // a maximal record comes out whole
  writer.End();
  ASSERT_TRUE(Load(writer.Text()));
  // One address record, 20 data records of 16 bytes, the maximal one and the end record. The
  // maximal one is therefore records[21], with 4 + 255 + 1 = 260 bytes.
  EXPECT_EQ(m_image.m_nTotalLines, 23);

  for (int run = 0; run < 2; ++run) {  // a second run starts over the same way
    const std::vector<Bytes> records = ReadAll(m_image);
    ASSERT_EQ(records.size(), 23u);
    EXPECT_EQ(m_image.m_nLinesRead, m_image.m_nTotalLines);
    EXPECT_EQ(records.front(), (Bytes{0x02, 0x00, 0x00, 0x04, 0x9D, 0x00, 0x5D}));
    EXPECT_EQ(records[21].size(), 260u);
    EXPECT_EQ(records.back(), (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
    // At the end: 0 again, nothing counted, nothing repeated.
    uint8_t buffer[HEX_LINE_BUFFER_SIZE];
    EXPECT_EQ(m_image.ReadRecord(buffer, 995), 0);
    EXPECT_EQ(m_image.m_nLinesRead, 23);
    // Building the image in between does not disturb a run's position.
    Build(m_image);
    EXPECT_EQ(m_image.ReadRecord(buffer, 995), 0);
  }
}

/// The records of HEX text as its lines spell them, decoded here on their own.
std::vector<Bytes> RecordsOfText(const std::string& text) {
  std::vector<Bytes> records;
  size_t pos = 0;
  while ((pos = text.find(':', pos)) != std::string::npos) {
    Bytes record;
    // Takes two digits at a time up to the line end, checksum byte included. The bound on pos + 1
    // keeps a full pair available at the end of the text. Count and checksum are not checked, so
    // this suits well-formed text.
    for (++pos; pos + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[pos])); pos += 2)
      record.push_back(static_cast<uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16)));
    records.push_back(record);
  }
  return records;
}

TEST_F(HexImageTest, RecordsComeOutAsTheFileHasThemBootAreaIncluded) {
  // Shapes the packed store treats differently: runs of equal records, a
  // shorter record ending a run, gaps, overlaps, empty data records, every
  // record type, and data at and above the boot area, which is sent but
  // stays out of the image and its range.
  CHexWriter kept;
  kept.Linear(0x9D00);
  // Each ramp starts at the low byte of its address, so the 16 records join into 256 bytes that
  // equal their own offsets.
  for (uint16_t at = 0; at < 0x100; at += 16) kept.Data(at, Ramp(16, static_cast<uint8_t>(at)));
  // The last record covers 0x1F8 to 0x207 and so overwrites the first 8 bytes of the one at 0x200
  // written before it.
  kept.Data(0x100, Ramp(5)).Data(0x105, Ramp(5)).Data(0x200, Ramp(16)).Data(0x1F8, Ramp(16, 0x90));
  kept.Data(0x300, {}).Data(0x300, Ramp(2)).Record(0x03, 0, {0, 0, 0, 0});
  // The segment base must be replaced by a linear address before the next data record, or that
  // data would fall outside the window. The record at 0x1D01FFF0 ends where the one at 0x9D020000
  // begins, so adjacent data passes both a 64 KiB boundary and a change of alias.
  kept.Record(0x02, 0, {0x10, 0x00}).Linear(0x1D01).Data(0xFFF0, Ramp(16)).Linear(0x9D02).Data(0, Ramp(16));
  kept.Record(0x05, 0, {0x9D, 0, 0, 0}).End();
  const std::string boot = CHexWriter().Linear(0x9FC0).Data(0, Ramp(16)).Linear(0xBFC0).Data(0x10, Ramp(4)).Text();
  // Boot-area records stand between program-flash records, and data follows the first end-of-file
  // record, so dropping or moving either would change the sequence compared below.
  const std::string text = kept.Text() + boot + CHexWriter().Linear(0x9D03).Data(0, Ramp(3)).End().Text();

  const std::vector<Bytes> expected = RecordsOfText(text);
  ASSERT_TRUE(Load(text)) << m_image.LoadError();
  EXPECT_EQ(ReadAll(m_image), expected);
  EXPECT_EQ(static_cast<size_t>(m_image.m_nTotalLines), expected.size());
  const CRange range = Build(m_image);
  EXPECT_EQ(range.m_nStart, 0x9D000000u);
  EXPECT_EQ(range.m_nLength, 0x30006u);  // ends at 0x9D030003: remainder 3 gains three
  const uint8_t* flash = CHexImage::FlashImage();
  EXPECT_EQ(Bytes(flash + 0x1F8, flash + 0x208), Ramp(16, 0x90));  // the later record wins
  EXPECT_EQ(flash[0x20010], 0xFF);                                 // a gap between records reads as erased
}

TEST_F(HexImageTest, CrossBuiltFirmwareSendsEveryRecordAndPlacesOnlyProgramFlash) {
  // A MIPS32 build: reset code and configuration words in the boot area
  // (0xBFC00000, physical 0x1FC00000), code and its initialised data in
  // program flash. The boot-area records are sent in their place.
  Bytes kseg;
  for (const char* name : {"fw.hex", "fw-phys.hex"}) {
    SCOPED_TRACE(name);
    std::ifstream in(DATA_DIR + "/mips/" + name, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Load(text)) << m_image.LoadError();
    const std::vector<Bytes> records = RecordsOfText(text);
    EXPECT_EQ(ReadAll(m_image), records);
    const CRange range = Build(m_image);
    EXPECT_EQ(range.m_nStart, FLASH_IMAGE_BASE);
    EXPECT_LT(range.m_nLength, 0x2000u);  // program flash only, not up to the boot area
    const uint8_t* flash = CHexImage::FlashImage();
    // Compares the whole window, so a byte placed outside the reported range would fail here too.
    EXPECT_EQ(image_test::PlaceAsABoard(records), Bytes(flash, flash + FLASH_IMAGE_SIZE));
    // Empty on the first pass, which stores its image; the second file is then held against it.
    if (kseg.empty())
      kseg.assign(flash, flash + range.m_nLength);
    else
      EXPECT_EQ(Bytes(flash, flash + range.m_nLength), kseg);  // the same image either way
  }
}

TEST_F(HexImageTest, UnreadRecordHandsTheSameRecordOutAgain) {
  ASSERT_TRUE(Load(CHexWriter().Linear(0x9D00).Data(0, Ramp(4)).End().Text()));
  ASSERT_TRUE(m_image.Rewind());
  uint8_t buffer[HEX_LINE_BUFFER_SIZE];
  ASSERT_EQ(m_image.ReadRecord(buffer, 995), 7);
  ASSERT_EQ(m_image.ReadRecord(buffer, 995), 9);
  EXPECT_EQ(m_image.m_nLinesRead, 2);
  m_image.UnreadRecord();
  m_image.UnreadRecord();  // only the last record handed out is stepped back over
  // Had both calls stepped back, the count would be 0 and the next read would return the 7-byte
  // address record.
  EXPECT_EQ(m_image.m_nLinesRead, 1);
  ASSERT_EQ(m_image.ReadRecord(buffer, 995), 9);
  EXPECT_EQ(buffer[3], 0x00);
  EXPECT_EQ(buffer[4], 0x10);
  ASSERT_EQ(m_image.ReadRecord(buffer, 995), 5);  // end-of-file record
  m_image.UnreadRecord();
  EXPECT_EQ(m_image.ReadRecord(buffer, 995), 5);
  EXPECT_EQ(m_image.ReadRecord(buffer, 995), 0);
  // The read that returned 0 took away the step back, unlike the call before it, made right after
  // the end record itself was handed out.
  m_image.UnreadRecord();  // after the end: nothing to step back over
  EXPECT_EQ(m_image.ReadRecord(buffer, 995), 0);
  EXPECT_EQ(m_image.m_nLinesRead, 3);
}

TEST_F(HexImageTest, RunAndVerifyUseTheContentAsLoaded) {
  const std::string path = Write(CHexWriter().Linear(0x9D00).Data(0, Ramp(8)).End().Text());
  ASSERT_TRUE(m_image.LoadHexFile(path));
  const CRange loaded = Build(m_image);
  const std::vector<Bytes> records = ReadAll(m_image);

  // Replaces the loaded file on disk under the same name, with a different length, so a run or
  // build that read the file again would give other results.
  Write(CHexWriter().Linear(0x9D00).Data(0, Ramp(12, 0x70)).Data(0x20, Ramp(4)).End().Text());
  EXPECT_EQ(ReadAll(m_image), records);
  const CRange again = Build(m_image);
  EXPECT_EQ(again.m_nLength, loaded.m_nLength);
  EXPECT_EQ(again.m_nCrc, loaded.m_nCrc);

  // Loading again takes the new content.
  ASSERT_TRUE(m_image.LoadHexFile(path));
  // The new data ends at 0x20 + 4 = 0x24, a multiple of 4, so the length is not widened; the gap
  // from 0x0C to 0x1F counts as part of the range.
  EXPECT_EQ(Build(m_image).m_nLength, 0x24u);
  EXPECT_EQ(m_image.m_nTotalLines, 4);
}

}  // namespace
