// The resume probe against boards simulated here: a flash that holds the
// first k records of a file (and sometimes something more), answering each
// verify with the CRC of the range it asks for.
#include "ops/resume_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "crc/crc16.h"
#include "image/hex_image.h"

namespace {

constexpr uint32_t BASE = FLASH_IMAGE_BASE;

/// A record as a program request carries it (its checksum is not looked at).
struct CRecord {
  std::vector<uint8_t> bytes;
  uint32_t nAddress = 0;  ///< data records: the flash address of the first byte
};

CRecord Linear(uint16_t upper) {
  return {{2, 0, 0, 0x04, static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper), 0}, 0};
}

CRecord Data(uint32_t address, const std::vector<uint8_t>& data) {
  CRecord record;
  record.nAddress = address;
  record.bytes.resize(data.size() + 5, 0);
  record.bytes[0] = static_cast<uint8_t>(data.size());
  record.bytes[1] = static_cast<uint8_t>(address >> 8);
  record.bytes[2] = static_cast<uint8_t>(address & 0xFF);
  for (size_t i = 0; i < data.size(); ++i) record.bytes[4 + i] = data[i];
  return record;
}

/// `count` records of `size` pseudo-random bytes from `start`, `gap` bytes
/// apart, each 64 KiB behind its extended-address record; then the end record.
std::vector<CRecord> File(uint32_t count, uint32_t size, uint32_t start = BASE, uint32_t gap = 0) {
  std::vector<CRecord> records;
  uint32_t upper = 0xFFFFFFFF;
  uint32_t seed = 7;
  for (uint32_t i = 0, at = start; i < count; ++i, at += size + gap) {
    if (at >> 16 != upper) records.push_back(Linear(static_cast<uint16_t>(upper = at >> 16)));
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    records.push_back(Data(at, data));
  }
  records.push_back({{0, 0, 0, 0x01, 0xFF}, 0});
  return records;
}

/// The flash after the first `k` records of `records`, erased elsewhere.
std::vector<uint8_t> FlashAfter(const std::vector<CRecord>& records, size_t k) {
  std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
  for (size_t i = 0; i < k && i < records.size(); ++i) {
    const CRecord& r = records[i];
    if (r.bytes[3] != 0x00 || r.nAddress < BASE || r.nAddress >= HEX_SKIP_FROM) continue;
    std::copy(r.bytes.begin() + 4, r.bytes.end() - 1, flash.begin() + (r.nAddress - BASE));
  }
  return flash;
}

struct CProbeRun {
  ResumeFinding finding = ResumeFinding::PROBING;
  uint32_t nHeld = 0;
  int64_t nBase = -1;
  uint32_t nVerifies = 0;
  bool bRangesSound = true;  ///< every verify 4-aligned, not empty, inside the window
};

/// Probes `board` for `records`, answering as a board does.
CProbeRun Probe(const std::vector<CRecord>& records, const std::vector<uint8_t>& board) {
  CResumeProbe probe;
  for (const CRecord& r : records) probe.AddRecord(r.bytes.data());
  EXPECT_EQ(probe.Unsound(), "");
  // The image range, as the full run's verify has it.
  const std::vector<uint8_t> image = FlashAfter(records, records.size());
  uint32_t lowest = 0xFFFFFFFF;
  uint32_t end = 0;
  for (const CRecord& r : records) {
    if (r.bytes[3] != 0x00 || r.nAddress >= HEX_SKIP_FROM) continue;
    lowest = std::min(lowest, r.nAddress);
    end = std::max<uint32_t>(end, r.nAddress + r.bytes[0]);
  }
  const uint32_t start = lowest & ~3u;
  probe.Begin(image.data(), start, end + end % 4 - start);
  CProbeRun run;
  CVerifyRange range;
  while (probe.Next(&range)) {
    run.bRangesSound = run.bRangesSound && range.nStart % 4 == 0 && range.nLength % 4 == 0 && range.nLength > 0 &&
                       range.nStart >= BASE && range.nStart + range.nLength <= BASE + FLASH_IMAGE_SIZE;
    probe.Take(ComputeCrc16(board.data() + (range.nStart - BASE), range.nLength));
    if (probe.Verifies() > 100) break;
  }
  run.finding = probe.Finding();
  run.nHeld = probe.HeldRecords();
  run.nBase = probe.BaseRecord();
  run.nVerifies = probe.Verifies();
  return run;
}

}  // namespace

TEST(ResumeProbe, FindsWhereACutRunStopped) {
  // 300 records of 16 bytes over a 64 KiB boundary; odd sizes and gaps make
  // record ends that are no multiple of 4.
  const struct {
    const char* name;
    uint32_t nSize;
    uint32_t nGap;
    uint32_t nStart;
  } files[] = {{"aligned", 16, 0, BASE + 0xF000}, {"odd sizes", 7, 0, BASE + 0xFF01}, {"gaps", 5, 3, BASE + 0xFF02}};
  for (const auto& f : files) {
    const std::vector<CRecord> records = File(300, f.nSize, f.nStart, f.nGap);
    for (const size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{150}, records.size() - 2}) {
      SCOPED_TRACE(std::string(f.name) + ", board holds " + std::to_string(k) + " records");
      const CProbeRun run = Probe(records, FlashAfter(records, k));
      EXPECT_TRUE(run.bRangesSound);
      ASSERT_EQ(run.finding, ResumeFinding::RESUMABLE);
      // Where it goes on may be before k only by records that place no data.
      EXPECT_LE(run.nHeld, k);
      for (size_t i = run.nHeld; i < k; ++i) EXPECT_NE(records[i].bytes[3], 0x00) << i;
      // The extended address in force at that point is sent again first.
      int64_t base = -1;
      for (size_t i = 0; i < run.nHeld; ++i)
        if (records[i].bytes[3] == 0x04) base = static_cast<int64_t>(i);
      EXPECT_EQ(run.nBase, base);
    }
    const CProbeRun all = Probe(records, FlashAfter(records, records.size()));
    EXPECT_EQ(all.finding, ResumeFinding::HOLDS_ALL) << f.name;
    EXPECT_EQ(all.nHeld, records.size());
  }
}

TEST(ResumeProbe, AMebibyteOfRecordsTakesASearchAndTwoVerifies) {
  const std::vector<CRecord> records = File(65536, 16);
  const size_t cut = records.size() * 2 / 5;
  const CProbeRun run = Probe(records, FlashAfter(records, cut));
  ASSERT_EQ(run.finding, ResumeFinding::RESUMABLE);
  EXPECT_LE(run.nVerifies, 17u + 2u);
  EXPECT_GE(run.nHeld + 1, cut);
}

TEST(ResumeProbe, AnythingButAnInterruptedRunOfTheFileIsForeign) {
  const std::vector<CRecord> records = File(200, 16);
  const size_t k = 120;
  const uint32_t torn = records[k].nAddress;
  const struct {
    const char* name;
    std::vector<uint8_t> board;
  } cases[] = {
      {"torn record",
       [&] {
         std::vector<uint8_t> flash = FlashAfter(records, k);
         flash[torn - BASE] = 0x00;  // its first bytes reached the flash, the rest did not
         flash[torn - BASE + 1] = 0x00;
         return flash;
       }()},
      {"last byte of a record missing",
       [&] {
         std::vector<uint8_t> flash = FlashAfter(records, k);
         flash[torn - BASE - 1] = 0xFF;
         return flash;
       }()},
      {"data behind",
       [&] {
         std::vector<uint8_t> flash = FlashAfter(records, k);
         flash[records[190].nAddress - BASE + 5] = 0x12;
         return flash;
       }()},
      {"another image", FlashAfter(File(200, 16, BASE, 0), 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> board = c.board;
    if (std::string(c.name) == "another image") {
      // The same addresses, other bytes.
      for (uint32_t i = 0; i < 200 * 16; ++i) board[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    const CProbeRun run = Probe(records, board);
    EXPECT_TRUE(run.bRangesSound);
    EXPECT_EQ(run.finding, ResumeFinding::FOREIGN);
  }
}

TEST(ResumeProbe, BootAreaRecordsAfterTheImageCannotBeKnown) {
  std::vector<CRecord> records = File(50, 16);
  const CRecord end = records.back();
  records.pop_back();
  records.push_back(Linear(0x9FC0));
  records.push_back(Data(0x9FC00000, {1, 2, 3, 4}));
  records.push_back(end);
  EXPECT_EQ(Probe(records, FlashAfter(records, records.size())).finding, ResumeFinding::BOOT_UNKNOWN);
  // Cut before them, they are simply sent with the rest.
  const CProbeRun cut = Probe(records, FlashAfter(records, 20));
  EXPECT_EQ(cut.finding, ResumeFinding::RESUMABLE);
  EXPECT_EQ(cut.nHeld, 20u);
}

TEST(ResumeProbe, RecordsOutOfOrderOrOverlappingAreUnsound) {
  const struct {
    const char* name;
    std::vector<CRecord> records;
    const char* reason;
  } cases[] = {
      {"ascending", {Linear(0x9D00), Data(BASE, {1, 2}), Data(BASE + 2, {3}), Data(BASE + 8, {4})}, ""},
      {"descending",
       {Linear(0x9D00), Data(BASE + 16, {1, 2}), Data(BASE, {3})},
       "its data records are not in ascending address order"},
      {"overlapping", {Linear(0x9D00), Data(BASE, {1, 2, 3}), Data(BASE + 2, {4})}, "its records overlap"},
  };
  for (const auto& c : cases) {
    CResumeProbe probe;
    for (const CRecord& r : c.records) probe.AddRecord(r.bytes.data());
    EXPECT_EQ(probe.Unsound(), c.reason) << c.name;
  }
}
