/*
 * Drives the simulated board in process, with no transport or child process, and checks its
 * replies, flash contents and counters. Helpers build a request from the inside out: records are
 * joined into a program body, and a body may then be wrapped in a frame. Exchange pushes framed
 * bytes through the receiver, while Handle passes a bare body straight to the command handler, so
 * protocol and command tests can fail separately. A board keeps its flash, address base and
 * counters between requests, so the order of calls within a test matters and expected counts
 * include earlier requests.
 */
#include "sim/board.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Escaping can at most double the body. The 8 spare bytes hold the start and end markers and the
// two CRC bytes, which may need escaping too. The buffer is then cut to the length the encoder
// returns.
Bytes Frame(const Bytes& body) {
  Bytes out(2 * body.size() + 8);
  out.resize(EncodeBodyToFrame(body.data(), body.size(), out.data(), out.size()));
  return out;
}

/// One HEX record as the host carries it: count, address, type, data, checksum.
Bytes Record(uint8_t type, uint16_t offset, const Bytes& data) {
  // The count is a single byte, so data must stay within 255 bytes or the record would announce a
  // wrong length.
  Bytes r = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset & 0xFF),
             type};
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  // Two's complement makes the whole record sum to 0 modulo 256. For Linear(0x1D00) the bytes 02
  // 00 00 04 1D 00 add up to 0x23, giving a checksum of 0xDD.
  r.push_back(static_cast<uint8_t>(-sum));
  return r;
}

// Sets the upper 16 bits of the addresses that follow: 0x1D00 with a data offset of 0x0020 means
// 0x1D000020.
Bytes Linear(uint16_t upper) {
  return Record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
// Sets a base of value times 16: 0x1000 with a data offset of 4 means 0x10004.
Bytes Segment(uint16_t value) {
  return Record(0x02, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

Bytes ProgramBody(const std::vector<Bytes>& records) {
  Bytes body = {3};
  for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
  return body;
}

// Both numbers travel low byte first, unlike the big-endian offsets inside records: 0x9D000000
// becomes 00 00 00 9D. The body is 11 bytes long.
Bytes VerifyBody(uint32_t start, uint32_t length) {
  Bytes body = {4};
  for (uint32_t v : {start, length})
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  body.push_back(0x34);  // the host's CRC: the board ignores it
  body.push_back(0x12);
  return body;
}

/// Feeds `bytes` and handles every request they complete; returns the replies.
std::vector<Bytes> Exchange(CBoard& board, const Bytes& bytes) {
  std::vector<Bytes> replies;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Feed reports how many bytes it took, so anything behind a completed request is offered again
    // once that request has been handled. The loop relies on Feed making progress on each turn.
    pos += board.Feed(bytes.data() + pos, bytes.size() - pos);
    if (!board.HasRequest()) continue;
    CBoardReply reply;
    board.HandleRequest(reply);
    replies.emplace_back(reply.body, reply.body + reply.nLength);
  }
  return replies;
}

// Takes an unframed body, so neither escaping nor the frame CRC is involved. An empty result means
// the board gave no answer.
Bytes Handle(CBoard& board, const Bytes& body) {
  CBoardReply reply;
  board.Handle(body.data(), body.size(), reply);
  return Bytes(reply.body, reply.body + reply.nLength);
}

// The reply is the code followed by the CRC, low byte first. EXPECT does not end the function, so
// the size is tested again before indexing. The fallback 0 is also the result for an empty range,
// but by then the test is already marked as failed.
uint16_t VerifyCrc(CBoard& board, uint32_t start, uint32_t length) {
  const Bytes reply = Handle(board, VerifyBody(start, length));
  EXPECT_EQ(reply.size(), 3u);
  return reply.size() == 3 ? static_cast<uint16_t>(reply[1] | reply[2] << 8) : 0;
}

TEST(FlashModel, AddressWindowsAndAreas) {
  struct Case {
    uint32_t address;
    EAddressKind kind;
    // Compared for FLASH rows only; the 0 in the other rows is a filler.
    uint32_t index;
  } cases[] = {
      {0x9D000000, EAddressKind::FLASH, 0},        {0x1D000000, EAddressKind::FLASH, 0},
      {0xBD000000, EAddressKind::FLASH, 0},        {0x9D4FFFFF, EAddressKind::FLASH, 0x4FFFFF},
      {0x1D123456, EAddressKind::FLASH, 0x123456}, {0x9D500000, EAddressKind::NOTHING, 0},
      {0x9CFFFFFF, EAddressKind::NOTHING, 0},      {0x00000000, EAddressKind::NOTHING, 0},
      {0x9FC00000, EAddressKind::BOOT, 0},         {0x1FC00000, EAddressKind::BOOT, 0},
      {0xBFC02FF0, EAddressKind::BOOT, 0},
  };
  // The 0x9D, 0x1D and 0xBD windows map to the same cells, so the index is the offset within the
  // window. The last valid one is 0x4FFFFF, and 0x9D500000 is the first address past the end.
  for (const Case& c : cases) {
    uint32_t index = 0;
    EXPECT_EQ(ClassifyAddress(c.address, &index), c.kind) << std::hex << c.address;
    if (c.kind == EAddressKind::FLASH) {
      EXPECT_EQ(index, c.index) << std::hex << c.address;
    }
  }
}

TEST(FlashModel, ProgrammingOnlyClearsBitsUntilErased) {
  CFlashModel flash;
  flash.Program(0x9D000010, 0xF0);
  flash.Program(0xBD000010, 0x3C);  // the same cell through another window
  // Programming can turn a 1 into a 0 but not back, so the two writes combine as 0xF0 & 0x3C =
  // 0x30.
  EXPECT_EQ(flash.Read(0x1D000010), 0x30);
  flash.Erase();
  EXPECT_EQ(flash.Read(0x9D000010), 0xFF);
  flash.Program(0x9D000010, 0x3C);
  EXPECT_EQ(flash.Read(0x9D000010), 0x3C);
}

TEST(Board, VersionReplyBytes) {
  struct Case {
    uint8_t major, minor;
  } cases[] = {{2, 0}, {255, 7}};
  for (const Case& c : cases) {
    CBoardConfig config;
    config.nVersionMajor = c.major;
    config.nVersionMinor = c.minor;
    CBoard board(config);
    const auto replies = Exchange(board, Frame({1}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Bytes{1, c.major, c.minor}));
  }
}

TEST(Board, EachCommandRepliesWithItsCode) {
  CBoard board;
  EXPECT_EQ(Handle(board, {2}), Bytes{2});
  EXPECT_EQ(Handle(board, ProgramBody({Linear(0x1D00)})), Bytes{3});
  EXPECT_EQ(Handle(board, {5}), Bytes{5});
  // A code with no test of its own here still gets its code back as a one-byte reply.
  EXPECT_EQ(Handle(board, {9}), Bytes{9});
  // A verify without its range gets no answer.
  EXPECT_TRUE(Handle(board, {4, 0, 0}).empty());

  CBoardConfig config;
  // The override replaces the first byte only: the version still follows, as the default 2 and 0.
  config.nReplyCode = 7;
  CBoard seven(config);
  EXPECT_EQ(Handle(seven, {1}), (Bytes{7, 2, 0}));
  EXPECT_EQ(Handle(seven, {2}), Bytes{7});
}

TEST(Board, ProgramFollowsAddressRecordsAcrossRequests) {
  CBoard board;
  // The base set in one request still holds for the next one.
  Handle(board, ProgramBody({Linear(0xBD00)}));
  Handle(board, ProgramBody({Record(0x00, 0x0020, {0x11, 0x22})}));
  EXPECT_EQ(board.Flash().Read(0x9D000020), 0x11);
  EXPECT_EQ(board.Flash().Read(0x9D000021), 0x22);

  // The third data record starts at 0x1D04FFFF, and its second byte must carry on into 0x1D050000
  // instead of wrapping to 0x1D040000.
  Handle(board, ProgramBody({
                    Linear(0x9FC0), Record(0x00, 0x0000, {0xAA}),        // boot area: ignored
                    Segment(0x1000), Record(0x00, 0x0004, {0xBB}),       // 0x10004: no memory
                    Linear(0x1D04), Record(0x00, 0xFFFF, {0x01, 0x02}),  // crosses into 0x1D050000
                    Record(0x01, 0, {}), Record(0x00, 0x0030, {0xCC}),   // end of file clears the base
                }));
  EXPECT_EQ(board.Flash().Read(0x9D04FFFF), 0x01);
  EXPECT_EQ(board.Flash().Read(0x9D050000), 0x02);
  EXPECT_EQ(board.Stats().nBootBytes, 1u);
  EXPECT_EQ(board.Stats().nStrayBytes, 2u);  // 0x10004 and 0x00000030
  // Two bytes from the earlier request plus the two that cross the 64 KB boundary.
  EXPECT_EQ(board.Stats().nFlashBytes, 4u);
  // Guards against the ignored boot byte 0xAA landing at the start of the flash.
  EXPECT_EQ(board.Flash().Read(0x9D000000), 0xFF);

  // An erase restores 0xFF and forgets the base.
  Handle(board, {2});
  EXPECT_EQ(board.Flash().Read(0x9D000020), 0xFF);
  Handle(board, ProgramBody({Record(0x00, 0x0020, {0x11})}));
  EXPECT_EQ(board.Flash().Read(0x9D000020), 0xFF);
}

TEST(Board, RecordsWithBadChecksumOrCutShortAreSkipped) {
  CBoard board;
  Bytes bad = Record(0x00, 0x0000, {0x55});
  bad.back() ^= 1;
  // Without its checksum this record is one byte short of what its count promises. It has to come
  // last, or the first byte of a following record would be taken as the checksum.
  Bytes cut = Record(0x00, 0x0008, {0x66, 0x67});
  cut.resize(cut.size() - 1);
  Handle(board, ProgramBody({Linear(0x1D00), bad, Record(0x00, 0x0004, {0x44}), cut}));
  EXPECT_EQ(board.Flash().Read(0x9D000000), 0xFF);
  // The good record sits behind the bad one, so this shows that a bad checksum costs one record
  // and not the rest of the body.
  EXPECT_EQ(board.Flash().Read(0x9D000004), 0x44);
  EXPECT_EQ(board.Flash().Read(0x9D000008), 0xFF);
  EXPECT_EQ(board.Stats().nBadRecords, 2u);
}

TEST(Board, VerifyCrcCoversTheRangeWithErasedFiller) {
  CBoard board;
  // The second data record fills the last two cells of the flash, 0x1D4FFFFE and 0x1D4FFFFF, for
  // the check that runs past the end.
  Handle(board, ProgramBody({Linear(0x1D00), Record(0x00, 0x0000, {1, 2, 3, 4, 5}), Linear(0x1D4F),
                             Record(0x00, 0xFFFE, {0xA1, 0xA2})}));
  const Bytes head = {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(VerifyCrc(board, 0x9D000000, 8), ComputeCrc16(head.data(), 8));
  EXPECT_EQ(VerifyCrc(board, 0x1D000000, 8), ComputeCrc16(head.data(), 8));
  // Past the end of the flash reads as erased.
  const Bytes tail = {0xA1, 0xA2, 0xFF, 0xFF};
  EXPECT_EQ(VerifyCrc(board, 0xBD4FFFFE, 4), ComputeCrc16(tail.data(), 4));
  EXPECT_EQ(VerifyCrc(board, 0x9D000000, 0), 0);

  // The whole flash: one long run must agree with a CRC over the model's bytes.
  EXPECT_EQ(VerifyCrc(board, 0x9D000000, FLASH_SIZE), ComputeCrc16(board.Flash().Data(), FLASH_SIZE));
}

TEST(Board, CorruptFlashMakesTheCrcDiffer) {
  const Bytes body = ProgramBody({Linear(0x9D00), Record(0x00, 0x0100, {0x10, 0x20, 0x30, 0x40})});
  CBoard good;
  Handle(good, body);
  CBoardConfig config;
  config.bCorruptFlash = true;
  config.nCorruptAddress = 0x1D000102;  // another window of a programmed byte
  CBoard bad(config);
  Handle(bad, body);
  // Offset 0x0102 holds the third data byte, 0x30, which reads back inverted as 0xCF. Its
  // neighbour must stay intact.
  EXPECT_EQ(bad.Flash().Read(0x9D000102), 0x30 ^ 0xFF);
  EXPECT_EQ(bad.Flash().Read(0x9D000101), 0x20);
  EXPECT_NE(VerifyCrc(bad, 0x9D000100, 4), VerifyCrc(good, 0x9D000100, 4));
}

TEST(Board, ReceiverSkipsBadFramesAndNoise) {
  CBoard board;
  Bytes stream = {0xFF, 0x00, 0x10, 0x04};  // noise, a stray DLE and EOT outside any frame
  Bytes badCrc = Frame({1});
  // The byte before the closing EOT belongs to the CRC, so the frame still ends properly and fails
  // only the check.
  badCrc[badCrc.size() - 2] ^= 0x40;
  stream.insert(stream.end(), badCrc.begin(), badCrc.end());
  const Bytes runt = {0x01, 0x02, 0x04};  // too short to hold a CRC
  stream.insert(stream.end(), runt.begin(), runt.end());
  // A frame cut off by a new SOH is abandoned; the next one counts.
  const Bytes cutFrame = Frame({2});
  // Leaves out the EOT and the byte before it, so the SOH of the next frame arrives while this one
  // is still open.
  stream.insert(stream.end(), cutFrame.begin(), cutFrame.end() - 2);
  const Bytes erase = Frame({2});
  stream.insert(stream.end(), erase.begin(), erase.end());
  stream.insert(stream.end(), 40, 0xFF);  // the tail of a HID report

  // A single reply shows that the cut frame was not answered as well, since both carry the same
  // command.
  EXPECT_EQ(Exchange(board, stream), std::vector<Bytes>{Bytes{2}});
  // The altered frame and the runt count; the noise and the abandoned frame do not.
  EXPECT_EQ(board.BadCrcCount(), 2u);
}

TEST(Board, AcceptsRequestsLongerThanTheHostReceiveBuffer) {
  // Eleven records of 40 data bytes, every byte one that needs escaping.
  std::vector<Bytes> records = {Linear(0x1D00)};
  for (uint16_t i = 0; i < 10; ++i) records.push_back(Record(0x00, static_cast<uint16_t>(i * 40), Bytes(40, 0x10)));
  const Bytes body = ProgramBody(records);
  // The body has 1 command byte, a 7-byte address record and ten 45-byte data records, 458 in
  // total before escaping.
  ASSERT_GT(body.size(), RX_LENGTH_LIMIT);
  CBoard board;
  EXPECT_EQ(Exchange(board, Frame(body)), std::vector<Bytes>{Bytes{3}});
  // The last record starts at offset 360, so 399 is the final byte written. The count of 400 shows
  // that escape bytes were not stored as data.
  EXPECT_EQ(board.Flash().Read(0x9D000000 + 399), 0x10);
  EXPECT_EQ(board.Stats().nFlashBytes, 400u);
}

}  // namespace
