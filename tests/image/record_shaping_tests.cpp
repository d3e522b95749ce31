// Shaping the records a run sends: re-blocked and blank-free records must
// leave the flash image, its range and its CRC exactly as the file has them,
// for every fixture and for random files with gaps, overlaps, blank records
// and extended-address changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/hex_image.h"
#include "image/hex_record.h"
#include "image/record_shaping.h"
#include "tests/core/hex_writer.h"
#include "tests/image/image_test_support.h"
#include "tests/support/scratch_dir.h"

namespace {

using image_test::Bytes;
using image_test::Ramp;
namespace fs = std::filesystem;

// The figures BuildImage gives for one loaded file, together with a copy of the flash window, so
// that the results of two loads can be held side by side.
struct CImageFigures {
  uint32_t nStart = 0;
  uint32_t nLength = 0;
  uint16_t nCrc = 0;
  Bytes flash;  ///< the whole window as built
};

// Builds the image of one loader and keeps all that a comparison needs. Calling it for a second
// loader leaves the figures already taken untouched.
CImageFigures Figures(CHexImage& image) {
  CImageFigures figures;
  image.BuildImage(&figures.nStart, &figures.nLength, &figures.nCrc);
  const uint8_t* flash = CHexImage::FlashImage();
  // Copied at once: FlashImage is static and knows nothing of `image`, so the pointer shows
  // whatever was built last. Keeping the pointer would compare the window with itself after the
  // second build.
  figures.flash.assign(flash, flash + FLASH_IMAGE_SIZE);
  return figures;
}

/// "count@offset type" of each record, for readable comparisons.
std::vector<std::string> Shapes(const std::vector<Bytes>& records) {
  std::vector<std::string> shapes;
  for (const Bytes& r : records) {
    char text[32];
    // The count is decimal and the offset hex: a 40-byte data record at offset 0x28 reads "40@0028
    // t0". The longest text, "255@FFFF t255", fits the 32 bytes.
    std::snprintf(text, sizeof text, "%u@%04X t%u", r[0], r[1] << 8 | r[2], r[3]);
    shapes.push_back(text);
  }
  return shapes;
}

class RecordShapingTest : public ::testing::Test {
 protected:
  // The file name is the same for each call, so a path returned earlier names the latest file
  // saved. Finish with one file before saving the next.
  std::string Save(const CHexWriter& writer) {
    const std::string path = m_dir + "/image.hex";
    EXPECT_TRUE(writer.Save(path));
    return path;
  }

  /// Loads `path` twice, shapes one copy with `shape` and checks that the
  /// image, range and CRC agree, that a board writing the shaped records
  /// ends up with the file's image, and that every record sent is well
  /// formed and within the size asked for. The shaped records.
  std::vector<Bytes> CheckSameImage(const std::string& path, const CRecordShape& shape) {
    // Two loads of the same file, since shaping changes the records an image hands out and the
    // unshaped one has to stay as the reference.
    CHexImage original;
    CHexImage shaped;
    EXPECT_TRUE(original.LoadHexFile(path)) << original.LoadError();
    EXPECT_TRUE(shaped.LoadHexFile(path));
    EXPECT_TRUE(shaped.ShapeRecords(shape));
    const CImageFigures want = Figures(original);
    const CImageFigures got = Figures(shaped);
    EXPECT_EQ(got.nStart, want.nStart);
    EXPECT_EQ(got.nLength, want.nLength);
    EXPECT_EQ(got.nCrc, want.nCrc);
    // This form of std::mismatch takes no end for the second range. It is in bounds because both
    // copies are FLASH_IMAGE_SIZE long.
    const auto diff = std::mismatch(got.flash.begin(), got.flash.end(), want.flash.begin());
    EXPECT_TRUE(diff.first == got.flash.end())
        << "first difference at 0x" << std::hex << FLASH_IMAGE_BASE + (diff.first - got.flash.begin());
    // ReadAll rewinds first, so the build done above has no bearing on where reading starts. The
    // total is compared with the number of records really handed out, extended-address and end
    // records included.
    const std::vector<Bytes> records = image_test::ReadAll(shaped);
    EXPECT_EQ(shaped.m_nTotalLines.load(), static_cast<int32_t>(records.size()));
    // A second opinion: placing the sent records by other code catches an error that both builds
    // would share. The comparison is with the unshaped file's window, and bytes no record reaches
    // stay 0xFF, which is why a left-out blank record still matches.
    const Bytes board = image_test::PlaceAsABoard(records);
    const auto moved = std::mismatch(board.begin(), board.end(), want.flash.begin());
    EXPECT_TRUE(moved.first == board.end())
        << "the board's flash differs at 0x" << std::hex << FLASH_IMAGE_BASE + (moved.first - board.begin());
    // The bytes of an Intel HEX record, checksum included, add up to 0 modulo 256. Besides the
    // data there are five bytes: count, two for the offset, type and checksum, so 16 data bytes
    // make a 21-byte record.
    for (const Bytes& r : records) {
      uint8_t sum = 0;
      for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
      EXPECT_EQ(sum, 0) << "checksum of a " << int{r[0]} << "-byte record";
      EXPECT_EQ(r.size(), r[0] + 5u);
      // The limit is for data records. An extended-address record carries two bytes and would
      // break the limit of 1 in the first shape. A size of 0 sets no limit.
      if (r[3] == REC_DATA && shape.nMaxDataBytes > 0) {
        EXPECT_LE(r[0], shape.nMaxDataBytes);
      }
    }
    return records;
  }

  // Must stay declared before m_dir: members are initialised in order of declaration, and m_dir
  // takes its path from this one.
  CScratchDir m_scratch{"record-shaping"};
  std::string m_dir = m_scratch.Path();
};

// Each entry is the largest data size and whether blank records are left out. Size 1 cuts down to
// single bytes, 7 and 17 do not line up with 16-byte records, 40 joins them, and 0 leaves the
// record sizes alone.
const std::vector<CRecordShape> SHAPES = {
    {1, false}, {7, false}, {16, false}, {17, false}, {40, false}, {0, true}, {16, true}, {40, true},
};

TEST_F(RecordShapingTest, EveryFixtureKeepsItsImage) {
  for (const char* name :
       {"sample.hex", "objcopy_sample.hex", "srec_cat_sample.hex", "mips/fw.hex", "mips/fw-phys.hex"}) {
    for (const CRecordShape& shape : SHAPES) {
      SCOPED_TRACE(std::string(name) + " size " + std::to_string(shape.nMaxDataBytes) +
                   (shape.bSkipBlank ? " skip-blank" : ""));
      CheckSameImage(std::string(LOADER_TEST_DATA_DIR) + "/" + name, shape);
    }
  }
  // The malformed corpus: whatever of it loads must keep its image too.
  for (const auto& entry : fs::directory_iterator(std::string(LOADER_TEST_DATA_DIR) + "/hostile")) {
    // CheckSameImage expects its file to load, so a file the loader refuses is passed over here
    // first.
    CHexImage probe;
    if (!probe.LoadHexFile(entry.path().string())) continue;
    for (const CRecordShape& shape : SHAPES) {
      SCOPED_TRACE(entry.path().filename().string() + " size " + std::to_string(shape.nMaxDataBytes));
      CheckSameImage(entry.path().string(), shape);
    }
  }
}

/// A random file: records of 1..64 bytes, mostly contiguous, with gaps,
/// overlaps, blank records, blank pages over data written before, and
/// changes of the extended linear address (0x9D00 and its alias 0x1D00).
CHexWriter RandomFile(uint32_t seed) {
  // The sequence of std::mt19937 is fixed by the standard, and taking it modulo n avoids the
  // distributions, whose results differ between libraries. A seed therefore names the same file
  // everywhere. Adding or moving a draw changes the files of all seeds.
  std::mt19937 rng(seed);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  CHexWriter writer;
  uint32_t address = 0x9D000000 + pick(0x20000);
  // No address shifted right by 16 can equal this value, so the next data record is sure to get an
  // extended address before it.
  uint32_t upper = 0xFFFFFFFF;
  const int records = 200 + static_cast<int>(pick(400));
  for (int i = 0; i < records; ++i) {
    // Of 100 rolls, 5 may leave a gap, 5 may step back, 2 jump elsewhere and 88 continue where the
    // last record ended. The step back is capped so that the address never falls below 0x9D000000.
    const uint32_t roll = pick(100);
    if (roll < 5)
      address += pick(300);  // a gap
    else if (roll < 10)
      address -= std::min<uint32_t>(pick(100), address - 0x9D000000);  // an overlap
    else if (roll < 12)
      address = 0x9D000000 + pick(0x40000);  // elsewhere
    // Some records start just before a 64 KiB boundary and run on across it.
    if (pick(40) == 0) address = (address | 0xFFFF) - pick(24);
    // After the move to a boundary above, 1 to 24 bytes remain before it, so a count over 24 is
    // certain to cross.
    const uint32_t count = 1 + pick(64);
    // The shift binds tighter than the comparison. One time in 50 the address record is written
    // although nothing changed, which puts a record between two data records that continue each
    // other.
    if (address >> 16 != upper || pick(50) == 0) {
      upper = address >> 16;
      // The mask turns 0x9D00 into its alias 0x1D00. `upper` keeps the unmasked value, so the
      // comparison above works whichever of the two was written.
      writer.Linear(static_cast<uint16_t>(pick(2) == 0 ? upper : upper & 0x1FFF));
    }
    Bytes data(count);
    const bool blank = pick(8) == 0;
    // Records that are not blank still have 0xFF in about a third of their bytes or more, so
    // cutting them into small pieces can yield blank pieces.
    for (uint8_t& b : data) b = blank ? 0xFF : static_cast<uint8_t>(pick(3) == 0 ? 0xFF : rng());
    // Data running past offset 0xFFFF stays in one record. The next one then finds `upper` out of
    // date and writes a new extended address.
    writer.Data(static_cast<uint16_t>(address & 0xFFFF), data);
    address += count;
    if (pick(100) == 0) {
      // It clears the bases: the next data needs its extended address again.
      writer.Record(REC_START_LINEAR, 0, {0x9D, 0x00, 0x10, 0x00});
      upper = 0xFFFFFFFF;
    }
  }
  writer.End();
  return writer;
}

TEST_F(RecordShapingTest, RandomFilesKeepTheirImage) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const std::string path = Save(RandomFile(seed));
    for (const CRecordShape& shape : SHAPES) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " size " + std::to_string(shape.nMaxDataBytes) +
                   (shape.bSkipBlank ? " skip-blank" : ""));
      CheckSameImage(path, shape);
      // Stops at the first failing pair. The trace gives the seed and the shape, and the seed is
      // enough to make the file again.
      if (HasFailure()) return;
    }
  }
}

// Parentheses, not braces: braces would choose the initializer-list constructor and mean a list of
// two bytes.
Bytes Fill(size_t count, uint8_t value) { return Bytes(count, value); }

TEST_F(RecordShapingTest, RecordsAreJoinedOnlyWhereTheyContinue) {
  // `sent` is the whole run in the notation of Shapes, address and end records included, so an
  // extra or missing record of any type fails the case.
  struct CCase {
    const char* szName;
    CHexWriter file;
    CRecordShape shape;
    std::vector<std::string> sent;
  };
  // In the 64 KiB case, 16 bytes start at 0xFFF8. The first 8 fill up to 0xFFFF and the other 8
  // belong at 0x9D010000, so they go out at offset 0 after an added type 04 record. The file's
  // next data, at 0x20, is meant under 0x9D00, so that address is sent again before it.
  const std::vector<CCase> cases = {
      {"contiguous 16-byte records become 40-byte ones",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(16)).Data(16, Ramp(16)).Data(32, Ramp(16)).Data(48, Ramp(16)).End(),
       {40, false},
       {"2@0000 t4", "40@0000 t0", "24@0028 t0", "0@0000 t1"}},
      {"a gap is not bridged",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(16)).Data(17, Ramp(16)).End(),
       {40, false},
       {"2@0000 t4", "16@0000 t0", "16@0011 t0", "0@0000 t1"}},
      {"nor is an extended-address record, even at the next address",
       CHexWriter().Linear(0x9D00).Data(0xFFF0, Ramp(16)).Linear(0x9D01).Data(0, Ramp(16)).End(),
       {40, false},
       {"2@0000 t4", "16@FFF0 t0", "2@0000 t4", "16@0000 t0", "0@0000 t1"}},
      {"a record running on across 64 KiB is cut under an address of its own, then the file's comes back",
       CHexWriter().Linear(0x9D00).Data(0xFFF8, Ramp(16)).Data(0x20, Ramp(4)).End(),
       {8, false},
       {"2@0000 t4", "8@FFF8 t0", "2@0000 t4", "8@0000 t0", "2@0000 t4", "4@0020 t0", "0@0000 t1"}},
      {"a long record is cut",
       CHexWriter().Linear(0x9D00).Data(0x100, Ramp(32)).End(),
       {12, false},
       {"2@0000 t4", "12@0100 t0", "12@010C t0", "8@0118 t0", "0@0000 t1"}},
      {"a record going back is not joined",
       CHexWriter().Linear(0x9D00).Data(16, Ramp(16)).Data(0, Ramp(16)).End(),
       {40, false},
       {"2@0000 t4", "16@0010 t0", "16@0000 t0", "0@0000 t1"}},
      {"blank records are left out and leave a gap",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(16)).Data(16, Fill(16, 0xFF)).Data(32, Ramp(16)).End(),
       {40, true},
       {"2@0000 t4", "16@0000 t0", "16@0020 t0", "0@0000 t1"}},
      {"a blank record over data sent before is sent",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(16)).Data(8, Fill(16, 0xFF)).End(),
       {0, true},
       {"2@0000 t4", "16@0000 t0", "16@0008 t0", "0@0000 t1"}},
      {"blank pieces of a cut record are left out",
       [] {
         // Uncut, these 24 bytes are not blank as a whole. At size 8 they become one piece of data
         // and two pieces of 0xFF, and those two are dropped.
         Bytes data = Ramp(8);
         const Bytes blank = Fill(16, 0xFF);
         data.insert(data.end(), blank.begin(), blank.end());
         return CHexWriter().Linear(0x9D00).Data(0, data).End();
       }(),
       {8, true},
       {"2@0000 t4", "8@0000 t0", "0@0000 t1"}},
      {"without a size, only blank records change",
       CHexWriter().Linear(0x9D00).Data(0, Ramp(16)).Data(16, Fill(16, 0xFF)).Data(32, Ramp(16)).End(),
       {0, true},
       {"2@0000 t4", "16@0000 t0", "16@0020 t0", "0@0000 t1"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::vector<Bytes> records = CheckSameImage(Save(c.file), c.shape);
    EXPECT_EQ(Shapes(records), c.sent);
  }
}

// The blank records cover the first 64 and the last 33 of 105 bytes. A range worked out from the
// records still sent would start at 0x9D000040.
TEST_F(RecordShapingTest, BlankEndsStillCountInTheRange) {
  const std::string path =
      Save(CHexWriter().Linear(0x9D00).Data(0, Fill(64, 0xFF)).Data(64, Ramp(8)).Data(72, Fill(33, 0xFF)).End());
  CHexImage shaped;
  ASSERT_TRUE(shaped.LoadHexFile(path));
  ASSERT_TRUE(shaped.ShapeRecords({0, true}));
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  shaped.BuildImage(&start, &length, &crc);
  EXPECT_EQ(start, 0x9D000000u);
  EXPECT_EQ(length, 64u + 8 + 33 + 1);  // the end 0x9D000069 gains its remainder
  // Shows that both blank runs really were dropped, so the full range above did not come from the
  // records sent.
  EXPECT_EQ(Shapes(image_test::ReadAll(shaped)), (std::vector<std::string>{"2@0000 t4", "8@0040 t0", "0@0000 t1"}));
}

TEST_F(RecordShapingTest, FortyByteRecordsNeedFewerThanHalfTheRequests) {
  // 64 KiB in 16-byte records, as objcopy writes them: eleven records a request.
  CHexWriter writer;
  writer.Linear(0x9D00);
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 0x10000. Each
  // record starts its ramp one higher than the last.
  for (uint32_t at = 0; at < 0x10000; at += 16) writer.Data(static_cast<uint16_t>(at), Ramp(16, uint8_t(at >> 4)));
  writer.End();
  const std::string path = Save(writer);
  CHexImage original;
  CHexImage shaped;
  ASSERT_TRUE(original.LoadHexFile(path));
  ASSERT_TRUE(shaped.LoadHexFile(path));
  ASSERT_TRUE(shaped.ShapeRecords({40, false}));
  // Adding 10 before dividing by 11 rounds up: 4098 records make 373 requests. In 40-byte records
  // the 64 KiB need 1639 data records, 1641 with the other two, hence 150 requests against a bound
  // of 167.
  const size_t before = (image_test::ReadAll(original).size() + 10) / 11;
  const size_t after = (image_test::ReadAll(shaped).size() + 10) / 11;
  EXPECT_EQ(before, 373u);  // 4096 data records, the linear address, the end
  EXPECT_LE(after * 100, before * 45) << after << " requests against " << before;
}

// Shaping needs loaded records: before a load it reports false, even with both options set.
TEST_F(RecordShapingTest, NothingToShapeWithoutAFile) {
  CHexImage image;
  EXPECT_FALSE(image.ShapeRecords({40, true}));
}

}  // namespace
