// Fuzzes the simulated board's request handling: arbitrary wire bytes and
// well-framed request bodies go through the board's request reader in chunks,
// every request that completes is handled by CBoard, and each reply is checked against what the
// request asked for: the flash bytes a program request names (in any address
// window) hold exactly the AND of their old value and the data, the counters
// account for every data byte, a verify reply carries the CRC of the range,
// an erase leaves the written bytes 0xFF. Each reply is then put on the wire
// by CFaults and read back by the host's receiver.
//
// Input: [noise] [corrupt every] [duplicate every] then segments of
//   [tag] [length, 2 bytes] [payload]
// tag bit 0: payload is a request body, framed here (bit 1 too: handed to
// CBoard::Handle without framing); else raw wire bytes. tag >> 2: chunk size - 1.
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_util.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"
#include "sim/board.h"
#include "sim/faults.h"

namespace {

constexpr uint32_t VERIFY_LENGTH_CAP = 0x10000;  ///< see TameVerify
constexpr uint32_t VERIFY_REFERENCE_MAX = 4096;  ///< ranges short enough to CRC byte by byte

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

/// The board's memory map as the documentation states it: the top three
/// address bits only choose a window.
enum class EKind { FLASH, BOOT, NOTHING };
EKind Classify(uint32_t address, uint32_t* pIndex) {
  const uint32_t physical = address & 0x1FFFFFFF;
  if (physical >= 0x1D000000 && physical < 0x1D000000 + 0x500000) {
    *pIndex = physical - 0x1D000000;
    return EKind::FLASH;
  }
  return physical >= 0x1FC00000 ? EKind::BOOT : EKind::NOTHING;
}

/// The board's CRC runs at about 100 MB/s under the sanitizers: a verify over
/// gigabytes costs a minute per input, one over the whole flash tens of
/// milliseconds. The walk over windows and the 2^32 wrap is the same for any
/// length, so the harness keeps ranges below 64 KiB (they still start
/// anywhere, crossing the flash's ends and the wrap).
void TameVerify(std::vector<uint8_t>& body) {
  if (body.size() < 9 || body[0] != CMD_VERIFY) return;
  const uint32_t length = ReadLe32(&body[5]) % VERIFY_LENGTH_CAP;
  for (int i = 0; i < 4; ++i) body[5 + i] = static_cast<uint8_t>(length >> (8 * i));
}

/// The host's side of the board: what the flash and counters must look like.
struct CBoardChecker {
  CBoard& board;
  uint32_t nBase = 0;             ///< address base carried from request to request
  std::vector<uint32_t> written;  ///< flash indexes programmed since the last erase
  CFaults faults;
  uint64_t nRepliesShaped = 0;

  CBoardChecker(CBoard& b, const CFaultConfig& faultConfig) : board(b), faults(faultConfig) {}

  /// Handles one request (framed and completed, or handed over directly) and checks the reply.
  void Check(const uint8_t* body, size_t length) {
    std::vector<uint8_t> request(body, body + length);
    TameVerify(request);
    const CBoardStats before = board.Stats();

    // Program requests: the expected flash bytes, from the values before the request.
    std::map<uint32_t, uint8_t> expected;
    uint64_t flashBytes = 0, bootBytes = 0, strayBytes = 0;
    uint32_t base = nBase;
    if (length > 0 && request[0] == CMD_PROGRAM) {
      size_t pos = 1;
      while (pos < length) {
        const uint8_t* record = &request[pos];
        const size_t count = record[0];
        if (length - pos < count + 5) break;
        pos += count + 5;
        uint8_t sum = 0;
        for (size_t i = 0; i < count + 5; ++i) sum = static_cast<uint8_t>(sum + record[i]);
        if (sum != 0) continue;
        const uint32_t value = count >= 2 ? (uint32_t{record[4]} << 8 | record[5]) : 0;
        switch (record[3]) {
          case 0x00:
            for (size_t i = 0; i < count; ++i) {
              const uint32_t address = base + (uint32_t{record[1]} << 8 | record[2]) + static_cast<uint32_t>(i);
              uint32_t index = 0;
              switch (Classify(address, &index)) {
                case EKind::FLASH: {
                  ++flashBytes;
                  auto it = expected.find(index);
                  if (it == expected.end()) it = expected.emplace(index, board.Flash().Read(0x9D000000 + index)).first;
                  it->second &= record[4 + i];
                  break;
                }
                case EKind::BOOT:
                  ++bootBytes;
                  break;
                case EKind::NOTHING:
                  ++strayBytes;
                  break;
              }
            }
            break;
          case 0x01:
            base = 0;
            break;
          case 0x02:
            base = value << 4;
            break;
          case 0x04:
            base = value << 16;
            break;
          default:
            break;
        }
      }
    }

    CBoardReply reply;
    board.Handle(request.data(), length, reply);
    const CBoardStats& after = board.Stats();

    if (length == 0) {
      FUZZ_CHECK(reply.nLength == 0);
      return;
    }
    const uint8_t code = request[0];
    if (code == CMD_VERIFY && length < 11) {
      FUZZ_CHECK(reply.nLength == 0);
      FUZZ_CHECK(after.nMalformed == before.nMalformed + 1);
      return;
    }
    FUZZ_CHECK(reply.nLength == 1 || reply.nLength == 3);
    FUZZ_CHECK(reply.body[0] == code);
    FUZZ_CHECK(reply.bRunApplication == (code == CMD_RUN_APP));
    switch (code) {
      case CMD_VERSION:
        FUZZ_CHECK(reply.nLength == 3 && reply.body[1] == 2 && reply.body[2] == 0);
        break;
      case CMD_ERASE:
        FUZZ_CHECK(reply.nLength == 1);
        for (uint32_t index : written) FUZZ_CHECK(board.Flash().Read(0x1D000000 + index) == 0xFF);
        written.clear();
        nBase = 0;
        break;
      case CMD_PROGRAM:
        FUZZ_CHECK(reply.nLength == 1);
        for (const auto& [index, value] : expected) {
          // The same byte through all three windows.
          FUZZ_CHECK(board.Flash().Read(0x9D000000 + index) == value);
          FUZZ_CHECK(board.Flash().Read(0x1D000000 + index) == value);
          FUZZ_CHECK(board.Flash().Read(0xBD000000 + index) == value);
          FUZZ_CHECK(board.Flash().Data()[index] == value);
          if (written.size() < 100000) written.push_back(index);
        }
        FUZZ_CHECK(after.nFlashBytes - before.nFlashBytes == flashBytes);
        FUZZ_CHECK(after.nBootBytes - before.nBootBytes == bootBytes);
        FUZZ_CHECK(after.nStrayBytes - before.nStrayBytes == strayBytes);
        nBase = base;
        break;
      case CMD_VERIFY: {
        FUZZ_CHECK(reply.nLength == 3);
        const uint32_t start = ReadLe32(&request[1]);
        const uint32_t rangeLength = ReadLe32(&request[5]);
        if (rangeLength <= VERIFY_REFERENCE_MAX) {
          uint8_t bytes[VERIFY_REFERENCE_MAX];
          for (uint32_t i = 0; i < rangeLength; ++i) bytes[i] = board.Flash().Read(start + i);
          const uint16_t crc = ReferenceCrc16(bytes, rangeLength);
          FUZZ_CHECK(reply.body[1] == (crc & 0xFF) && reply.body[2] == (crc >> 8));
        }
        break;
      }
      default:
        FUZZ_CHECK(reply.nLength == 1);
        break;
    }
    CheckShapedReply(reply);
  }

  /// The reply as CFaults puts it on the wire must reach the host intact,
  /// unless it was dropped or deliberately corrupted.
  void CheckShapedReply(const CBoardReply& reply) {
    uint8_t wire[SHAPED_CAPACITY];
    size_t wireLength = 0;
    const uint64_t corruptedBefore = faults.Corrupted();
    const uint64_t droppedBefore = faults.Dropped();
    const int copies = faults.Shape(reply.body, reply.nLength, wire, &wireLength);
    FUZZ_CHECK(copies >= 0 && copies <= 2);
    FUZZ_CHECK(wireLength <= SHAPED_CAPACITY);
    if (copies == 0) {
      FUZZ_CHECK(faults.Dropped() == droppedBefore + 1);
      return;
    }
    CFrameReader host;
    size_t used = 0;
    for (int i = 0; i < copies; ++i) {
      used = host.Feed(wire, wireLength);
      if (faults.Corrupted() != corruptedBefore) {
        FUZZ_CHECK(!host.IsComplete());
        continue;
      }
      FUZZ_CHECK(host.IsComplete());
      FUZZ_CHECK(used == wireLength);
      FUZZ_CHECK(host.BodyLength() == reply.nLength);
      FUZZ_CHECK(std::memcmp(host.Body(), reply.body, reply.nLength) == 0);
      host.Next();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board per process: its flash is 5 MiB. The checks read every old
  // value they rely on, so what earlier inputs left in the flash does not
  // matter; only the receiver and the address base are put back here.
  static CBoard* s_pBoard = new CBoard;
  CBoard& board = *s_pBoard;
  // An end-of-file record clears the address base.
  static const uint8_t CLEAR_BASE[] = {CMD_PROGRAM, 0x00, 0x00, 0x00, 0x01, 0xFF};
  CBoardReply ignored;
  board.Handle(CLEAR_BASE, sizeof CLEAR_BASE, ignored);
  // The board's own Feed and HandleRequest only forward to a CRequestReader;
  // a reader of the harness's own stands in for it, so that a request can be
  // tamed (TameVerify) before the board handles it.
  CRequestReader reader;

  CFuzzInput input(data, size);
  CFaultConfig faultConfig;
  faultConfig.nNoise = input.TakeByte() % 64;
  faultConfig.nCorruptEvery = input.TakeByte() % 4;
  faultConfig.nDuplicateEvery = input.TakeByte() % 4;
  faultConfig.nSeed = 7;
  CBoardChecker checker(board, faultConfig);

  // A framed request reaches the board whole when the receiver was idle.
  bool idle = true;
  while (input.Remaining() > 0) {
    const uint8_t tag = input.TakeByte();
    size_t length = 0;
    const uint8_t* payload = input.TakeBytes(input.TakeU16(), &length);
    const size_t chunk = (tag >> 2) + 1;
    std::vector<uint8_t> body(payload, payload + length);
    if ((tag & 3) == 3) {
      checker.Check(body.data(), body.size());
      continue;
    }
    std::vector<uint8_t> wire;
    if (tag & 1) {
      std::vector<uint8_t> withCrc = body;
      const uint16_t crc = ComputeCrc16(body.data(), static_cast<uint32_t>(body.size()));
      withCrc.push_back(static_cast<uint8_t>(crc & 0xFF));
      withCrc.push_back(static_cast<uint8_t>(crc >> 8));
      wire.resize(2 * withCrc.size() + 2);
      wire.resize(StuffFrame(withCrc.data(), withCrc.size(), wire.data(), wire.size()));
    } else {
      wire = body;
    }
    const bool expectWhole = idle && (tag & 1) && !body.empty() && body.size() + 2 <= REQUEST_CAPACITY;
    int completed = 0;
    size_t pos = 0;
    while (pos < wire.size()) {
      const size_t n = chunk < wire.size() - pos ? chunk : wire.size() - pos;
      const size_t used = reader.Feed(wire.data() + pos, n);
      FUZZ_CHECK(used <= n);
      pos += used;
      if (reader.IsComplete()) {
        FUZZ_CHECK(reader.BodyLength() + 2 <= REQUEST_CAPACITY);
        // Nothing more is taken until the request is released.
        FUZZ_CHECK(reader.Feed(wire.data() + pos, wire.size() - pos) == 0);
        if (expectWhole) {
          FUZZ_CHECK(pos == wire.size());
          FUZZ_CHECK(reader.BodyLength() == body.size());
          FUZZ_CHECK(std::memcmp(reader.Body(), body.data(), body.size()) == 0);
        }
        ++completed;
        checker.Check(reader.Body(), reader.BodyLength());
        reader.Next();
      } else {
        FUZZ_CHECK(used == n);
      }
    }
    if (expectWhole) FUZZ_CHECK(completed == 1);
    // A frame the harness built always ends at an unescaped EOT (or is skipped
    // to its end once overlong), which leaves the receiver idle; raw bytes may not.
    idle = (tag & 1) != 0;
  }
  return 0;
}
