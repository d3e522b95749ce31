// Fuzzes the reply parser: an arbitrary byte stream, cut into chunks whose
// sizes come from the input, goes through the three receivers built on
// ParseFrameBytes (the engine's own buffers, CFrameReader, and a bare
// CRxState over a buffer of exactly RX_LENGTH_LIMIT bytes, so that ASan sees
// any store past the limit). After every chunk each receiver must agree with
// a byte-at-a-time model of the receive rules, which uses a bitwise CRC.
// A second part round-trips a body through EncodeBodyToFrame.
//
// Input: [n-1 in low 3 bits] [n chunk sizes] [body length, 2 bytes]
//        [capacity offset] [stream...]
// A chunk size of 0xFF means "the rest in one chunk".
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "protocol/frame_codec.h"
#include "protocol/loader_engine.h"
#include "tests/support/engine_peer.h"

namespace {

/// The receive rules, one byte at a time: the limit check comes first, a
/// byte after DLE is data, SOH restarts, EOT completes a frame of more than
/// two stored bytes whose last two are the CRC of the rest, low byte first.
struct CModelReceiver {
  uint8_t buffer[RX_BUFFER_SIZE] = {};
  uint16_t nLength = 0;
  bool bComplete = false;
  bool bEscape = false;

  size_t Feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (bComplete) return i;
      if (nLength >= RX_LENGTH_LIMIT) nLength = 0;
      const uint8_t b = bytes[i];
      if (bEscape) {
        buffer[nLength++] = b;
        bEscape = false;
      } else if (b == SOH) {
        nLength = 0;
      } else if (b == EOT) {
        if (nLength > 2 && ReferenceCrc16(buffer, nLength - 2u) == (buffer[nLength - 2] | buffer[nLength - 1] << 8))
          bComplete = true;
      } else if (b == DLE) {
        bEscape = true;
      } else {
        buffer[nLength++] = b;
      }
    }
    return count;
  }
};

/// What must hold of any receiver in any state.
void CheckReceiver(const uint8_t* buffer, uint16_t length, bool complete, const CModelReceiver& model) {
  FUZZ_CHECK(length <= RX_LENGTH_LIMIT);
  FUZZ_CHECK(length == model.nLength);
  FUZZ_CHECK(complete == model.bComplete);
  FUZZ_CHECK(std::memcmp(buffer, model.buffer, length) == 0);
  if (complete) {
    FUZZ_CHECK(length > 2);
    FUZZ_CHECK(ReferenceCrc16(buffer, length - 2u) == (buffer[length - 2] | buffer[length - 1] << 8));
  }
}

/// The three receivers and their models, fed the same chunks.
struct CReceivers {
  CLoaderEngine* pEngine;
  CModelReceiver engineModel;  ///< the engine keeps its length when a frame is taken
  CFrameReader reader;
  CModelReceiver readerModel;  ///< Next() empties the reader
  // Exactly the documented minimum, on the heap, so that ASan bounds it.
  std::unique_ptr<uint8_t[]> pBare = std::make_unique<uint8_t[]>(RX_LENGTH_LIMIT);
  uint16_t nBareLength = 0;
  bool bBareComplete = false;
  bool bBareEscape = false;
  CModelReceiver bareModel;

  explicit CReceivers(CLoaderEngine* engine) : pEngine(engine) {
    // The engine is built once per process (its links look at the system's
    // devices when constructed); an unescaped SOH empties its receiver, and
    // its escape flag lives in static storage.
    g_bEscapePending = false;
    Peer(*pEngine).ClearFrameComplete();
    Peer(*pEngine).ParseBytes(&SOH, 1);
    FUZZ_CHECK(Peer(*pEngine).RxLength() == 0 && !g_bEscapePending);
  }

  void Feed(const uint8_t* chunk, size_t count) {
    FeedEngine(chunk, count);
    FeedReader(chunk, count);
    FeedBare(chunk, count);
  }

  // The engine's parser does not say how much it took; the model does, and
  // the engine's state must match the model's after exactly that much.
  void FeedEngine(const uint8_t* chunk, size_t count) {
    while (true) {
      const size_t taken = engineModel.Feed(chunk, count);
      Peer(*pEngine).ParseBytes(chunk, static_cast<uint16_t>(count));
      FUZZ_CHECK(g_bEscapePending == engineModel.bEscape);
      CheckReceiver(Peer(*pEngine).RxBuffer(), Peer(*pEngine).RxLength(), Peer(*pEngine).FrameComplete(), engineModel);
      if (!Peer(*pEngine).FrameComplete()) return;
      // A completed frame takes nothing more, however much follows.
      uint8_t before[RX_BUFFER_SIZE];
      std::memcpy(before, Peer(*pEngine).RxBuffer(), RX_BUFFER_SIZE);
      const uint16_t lengthBefore = Peer(*pEngine).RxLength();
      Peer(*pEngine).ParseBytes(chunk + taken, static_cast<uint16_t>(count - taken));
      FUZZ_CHECK(Peer(*pEngine).RxLength() == lengthBefore);
      FUZZ_CHECK(std::memcmp(before, Peer(*pEngine).RxBuffer(), RX_BUFFER_SIZE) == 0);
      FUZZ_CHECK(g_bEscapePending == engineModel.bEscape);
      Peer(*pEngine).ClearFrameComplete();
      engineModel.bComplete = false;
      chunk += taken;
      count -= taken;
    }
  }

  void FeedReader(const uint8_t* chunk, size_t count) {
    while (true) {
      const size_t taken = readerModel.Feed(chunk, count);
      FUZZ_CHECK(reader.Feed(chunk, count) == taken);
      FUZZ_CHECK(reader.IsComplete() == readerModel.bComplete);
      if (!reader.IsComplete()) {
        FUZZ_CHECK(reader.BodyLength() == (readerModel.nLength >= 2 ? readerModel.nLength - 2 : 0));
        return;
      }
      CheckReceiver(reader.Body(), reader.BodyLength() + 2, true, readerModel);
      FUZZ_CHECK(reader.Feed(chunk + taken, count - taken) == 0);
      reader.Next();
      readerModel.bComplete = false;
      readerModel.nLength = 0;
      chunk += taken;
      count -= taken;
    }
  }

  void FeedBare(const uint8_t* chunk, size_t count) {
    const CRxState state{pBare.get(), &nBareLength, &bBareComplete, &bBareEscape};
    while (true) {
      const size_t taken = bareModel.Feed(chunk, count);
      FUZZ_CHECK(ParseFrameBytes(state, chunk, count) == taken);
      FUZZ_CHECK(bBareEscape == bareModel.bEscape);
      CheckReceiver(pBare.get(), nBareLength, bBareComplete, bareModel);
      if (!bBareComplete) return;
      FUZZ_CHECK(ParseFrameBytes(state, chunk + taken, count - taken) == 0);
      bBareComplete = false;
      bareModel.bComplete = false;
      chunk += taken;
      count -= taken;
    }
  }
};

/// Encodes `body`, checks the frame's shape and the capacity rule, and reads
/// it back through a fresh receiver in the given chunk sizes.
void CheckRoundTrip(const uint8_t* body, size_t bodyLength, int capacityOffset, const std::vector<size_t>& chunkSizes) {
  uint8_t frame[2 * (REQUEST_BODY_SIZE + 2) + 2];
  const size_t length = EncodeBodyToFrame(body, bodyLength, frame, sizeof frame);
  if (bodyLength == 0 || bodyLength + 2 > REQUEST_BODY_SIZE + 2) {
    FUZZ_CHECK(length == 0);
    return;
  }
  // Body and CRC, each byte escaped when it is a control byte, between SOH and EOT.
  std::vector<uint8_t> expected(body, body + bodyLength);
  const uint16_t crc = ReferenceCrc16(body, bodyLength);
  expected.push_back(static_cast<uint8_t>(crc & 0xFF));
  expected.push_back(static_cast<uint8_t>(crc >> 8));
  std::vector<uint8_t> stuffed{SOH};
  for (uint8_t b : expected) {
    if (b == SOH || b == EOT || b == DLE) stuffed.push_back(DLE);
    stuffed.push_back(b);
  }
  stuffed.push_back(EOT);
  FUZZ_CHECK(length == stuffed.size());
  FUZZ_CHECK(std::memcmp(frame, stuffed.data(), length) == 0);
  FUZZ_CHECK(StuffedLength(expected.data(), expected.size()) == length - 2);

  // Into a buffer of exactly `capacity` bytes: the whole frame or nothing.
  const size_t capacity = length - 2 + static_cast<size_t>(capacityOffset);
  auto pExact = std::make_unique<uint8_t[]>(capacity);
  const size_t exactLength = EncodeBodyToFrame(body, bodyLength, pExact.get(), capacity);
  if (capacity >= length) {
    FUZZ_CHECK(exactLength == length);
    FUZZ_CHECK(std::memcmp(pExact.get(), frame, length) == 0);
  } else {
    FUZZ_CHECK(exactLength == 0);
  }

  CFrameReader reader;
  size_t pos = 0;
  for (size_t i = 0; pos < length && !reader.IsComplete(); ++i) {
    size_t n = chunkSizes[i % chunkSizes.size()];
    if (n > length - pos) n = length - pos;
    pos += reader.Feed(frame + pos, n);
  }
  // A reply of up to 252 stored bytes always completes, and exactly at its EOT.
  if (bodyLength + 2 <= RX_LENGTH_LIMIT - 1) {
    FUZZ_CHECK(reader.IsComplete());
    FUZZ_CHECK(pos == length);
    FUZZ_CHECK(reader.BodyLength() == bodyLength);
    FUZZ_CHECK(std::memcmp(reader.Body(), body, bodyLength) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFuzzInput input(data, size);
  const int chunkCount = (input.TakeByte() & 7) + 1;
  std::vector<size_t> chunkSizes;
  for (int i = 0; i < chunkCount; ++i) {
    const uint8_t b = input.TakeByte();
    chunkSizes.push_back(b == 0xFF ? SIZE_MAX : b);
  }
  const size_t bodyLength = input.TakeU16() % (REQUEST_BODY_SIZE + 2);
  const int capacityOffset = input.TakeByte() % 5;
  size_t streamLength = 0;
  const uint8_t* stream = input.TakeBytes(SIZE_MAX, &streamLength);

  // The codec's CRC against the bitwise one, whole and continued at a split.
  FUZZ_CHECK(ComputeCrc16(stream, static_cast<uint32_t>(streamLength)) == ReferenceCrc16(stream, streamLength));
  const size_t split = streamLength / 3;
  FUZZ_CHECK(UpdateCrc16(ComputeCrc16(stream, static_cast<uint32_t>(split)), stream + split,
                         static_cast<uint32_t>(streamLength - split)) == ReferenceCrc16(stream, streamLength));

  static CLoaderEngine* s_pEngine = new CLoaderEngine;
  CReceivers receivers(s_pEngine);
  size_t pos = 0;
  for (size_t i = 0; pos < streamLength; ++i) {
    size_t n = chunkSizes[i % chunkSizes.size()];
    // The engine's read size is 16 bits; stay within it.
    if (n > streamLength - pos) n = streamLength - pos;
    if (n > UINT16_MAX) n = UINT16_MAX;
    receivers.Feed(stream + pos, n);
    pos += n;
    if (i > streamLength + chunkSizes.size()) break;  // only zero-size chunks left
  }

  std::vector<size_t> roundTripChunks;
  for (size_t n : chunkSizes) roundTripChunks.push_back(n == 0 ? 1 : n);
  CheckRoundTrip(stream, bodyLength <= streamLength ? bodyLength : streamLength, capacityOffset, roundTripChunks);
  return 0;
}
