#pragma once
#include <cstddef>
#include <cstdint>

#include "crc/crc16.h"

// Frame on the link, both directions:
//   SOH | body (escaped) | CRC-16 of the body, low byte first (escaped) | EOT
// Bytes 0x01, 0x04 and 0x10 inside body and CRC are sent as DLE, byte.

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t DLE = 0x10;

constexpr size_t REQUEST_BODY_SIZE = 1000;  ///< g_requestBody: body plus its 2 CRC bytes
constexpr size_t TX_BUFFER_SIZE = 1000;     ///< a stuffed request frame
constexpr size_t RX_BUFFER_SIZE = 256;      ///< the receive buffer of the parser
constexpr uint16_t RX_LENGTH_LIMIT = 253;   ///< stored bytes at which the receiver starts over
/// Room for a received frame as it arrived, escapes included.
constexpr size_t RX_RAW_SIZE = 2 * RX_BUFFER_SIZE + 2;

/// Stuffed size of `count` bytes: each byte plus one DLE for each byte that needs escaping.
size_t StuffedLength(const uint8_t* data, size_t count);

inline bool NeedsEscape(uint8_t b) { return b == SOH || b == EOT || b == DLE; }

/// Writes the frame of `bodyWithCrc` (body followed by its two CRC bytes,
/// `count` bytes in all) to `out`: SOH, the stuffed bytes, EOT. Returns the
/// frame's length, or 0 when it would exceed `capacity` (nothing is ever
/// written beyond `capacity`; what was written before is no frame then).
size_t StuffFrame(const uint8_t* bodyWithCrc, size_t count, uint8_t* out, size_t capacity);

/// Receive state of one frame parser: the buffer (at least RX_LENGTH_LIMIT
/// bytes), the bytes stored in it, whether it holds a complete frame, the
/// pending-escape flag carried from one chunk of input to the next, and
/// (when not null) a count of frames dropped for a wrong CRC.
struct CRxState {
  uint8_t* pBuffer;
  uint16_t* pLength;
  bool* pFrameComplete;
  bool* pEscapePending;
  uint32_t* pCrcErrors = nullptr;
  /// When not null: the frame's bytes as they arrived (from its SOH, escapes
  /// and EOT included), at most RX_RAW_SIZE of them.
  uint8_t* pRaw = nullptr;
  uint16_t* pRawLength = nullptr;
};

/// Feeds bytes to a receiver. Stops at once, leaving the rest unconsumed, when
/// a frame completes or is already complete. Returns the bytes consumed.
/// Never stores more than RX_LENGTH_LIMIT bytes.
size_t ParseFrameBytes(const CRxState& state, const uint8_t* bytes, size_t count);

/// A self-contained receiver with its own buffer and escape flag, for the
/// board's side and for tools; the loader engine keeps its own state.
class CFrameReader {
 public:
  /// Consumes bytes until a frame completes; returns the bytes consumed.
  size_t Feed(const uint8_t* bytes, size_t count);
  bool IsComplete() const { return m_bComplete; }
  /// Body of the completed frame (code byte first), without its CRC.
  const uint8_t* Body() const { return m_buffer; }
  uint16_t BodyLength() const { return m_nLength >= 2 ? m_nLength - 2 : 0; }
  /// Takes the completed frame out so that the next one can be received.
  void Next() {
    m_bComplete = false;
    m_nLength = 0;
  }

 private:
  uint8_t m_buffer[RX_BUFFER_SIZE] = {};
  uint16_t m_nLength = 0;
  bool m_bComplete = false;
  bool m_bEscape = false;
};

/// Builds a whole frame from a body: CRC appended, stuffed. Returns the frame
/// length, or 0 when it does not fit `capacity`.
size_t EncodeBodyToFrame(const uint8_t* body, size_t bodyLength, uint8_t* out, size_t capacity);
