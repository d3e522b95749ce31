#include "protocol/frame_codec.h"

namespace {
/// Escapes by value: 1 for SOH, EOT and DLE.
struct CEscapeTable {
  bool m_bEscape[256];
  constexpr CEscapeTable() : m_bEscape() {
    m_bEscape[SOH] = true;
    m_bEscape[EOT] = true;
    m_bEscape[DLE] = true;
  }
};
constexpr CEscapeTable ESCAPES;
}  // namespace

size_t StuffedLength(const uint8_t* data, size_t count) {
  size_t n = count;
  for (size_t i = 0; i < count; ++i) n += ESCAPES.m_bEscape[data[i]];
  return n;
}

size_t StuffFrame(const uint8_t* bodyWithCrc, size_t count, uint8_t* out, size_t capacity) {
  // One pass: nothing is written beyond `capacity`, and a frame that would
  // not fit leaves nothing usable (the caller sees 0).
  if (capacity < 2 + count) return 0;
  size_t n = 0;
  out[n++] = SOH;
  const size_t last = capacity - 1;  // room kept for EOT
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bodyWithCrc[i];
    if (ESCAPES.m_bEscape[b]) {
      if (n + 1 >= last) return 0;
      out[n++] = DLE;
    } else if (n >= last) {
      return 0;
    }
    out[n++] = b;
  }
  out[n++] = EOT;
  return n;
}

size_t EncodeBodyToFrame(const uint8_t* body, size_t bodyLength, uint8_t* out, size_t capacity) {
  uint8_t scratch[REQUEST_BODY_SIZE + 2];
  if (bodyLength == 0 || bodyLength + 2 > REQUEST_BODY_SIZE) return 0;
  for (size_t i = 0; i < bodyLength; ++i) scratch[i] = body[i];
  const uint16_t crc = ComputeCrc16(body, static_cast<uint32_t>(bodyLength));
  scratch[bodyLength] = static_cast<uint8_t>(crc & 0xFF);
  scratch[bodyLength + 1] = static_cast<uint8_t>(crc >> 8);
  return StuffFrame(scratch, bodyLength + 2, out, capacity);
}

size_t ParseFrameBytes(const CRxState& state, const uint8_t* bytes, size_t count) {
  if (count == 0) return 0;
  bool escape = *state.pEscapePending;
  uint16_t length = *state.pLength;
  uint8_t* buffer = state.pBuffer;
  size_t i = 0;
  for (; i < count; ++i) {
    if (*state.pFrameComplete) break;
    // The limit is checked before the byte is looked at, whatever it is.
    if (length >= RX_LENGTH_LIMIT) length = 0;
    const uint8_t b = bytes[i];
    if (state.pRaw != nullptr) {
      if (b == SOH && !escape) *state.pRawLength = 0;
      if (*state.pRawLength < RX_RAW_SIZE) state.pRaw[(*state.pRawLength)++] = b;
    }
    if (escape) {
      // Any byte after DLE is data, stored unchanged.
      buffer[length++] = b;
      escape = false;
      continue;
    }
    switch (b) {
      case SOH:
        length = 0;
        break;
      case EOT:
        // Never stored. A frame needs its code byte and its two CRC bytes.
        if (length > 2) {
          const uint16_t crc = ComputeCrc16(buffer, length - 2u);
          const uint16_t received = static_cast<uint16_t>(buffer[length - 2] | (buffer[length - 1] << 8));
          if (crc == received)
            *state.pFrameComplete = true;
          else if (state.pCrcErrors != nullptr)
            ++*state.pCrcErrors;
        }
        break;
      case DLE:
        escape = true;
        break;
      default:
        buffer[length++] = b;
        break;
    }
  }
  *state.pLength = length;
  *state.pEscapePending = escape;
  return i;
}

size_t CFrameReader::Feed(const uint8_t* bytes, size_t count) {
  return ParseFrameBytes(CRxState{m_buffer, &m_nLength, &m_bComplete, &m_bEscape}, bytes, count);
}
