/*
 * Unescapes framed requests byte by byte, keeping its state between calls so that a frame may be
 * split anywhere. A completed frame stays in the buffer and blocks Feed until Next is called,
 * after which the caller passes in the unconsumed rest.
 */
#include "sim/request_reader.h"

#include "protocol/frame_codec.h"

void CRequestReader::Next() {
  m_bComplete = false;
  m_nLength = 0;
}

size_t CRequestReader::Feed(const uint8_t* bytes, size_t count) {
  if (m_bComplete) return 0;
  size_t i = 0;
  while (i < count) {
    const uint8_t b = bytes[i++];
    if (m_bEscape) {
      m_bEscape = false;
    } else if (b == SOH) {
      // A new frame begins, whatever was half received before it.
      m_bInFrame = true;
      m_nLength = 0;
      continue;
    } else if (!m_bInFrame) {
      continue;
    } else if (b == DLE) {
      m_bEscape = true;
      continue;
    } else if (b == EOT) {
      m_bInFrame = false;
      const bool longEnough = m_nLength >= 3;
      // The CRC follows the body low byte first: trailing bytes 0x34 0x12 are compared as 0x1234.
      if (longEnough && ComputeCrc16(m_buffer, static_cast<uint32_t>(m_nLength - 2)) ==
                            (m_buffer[m_nLength - 2] | (m_buffer[m_nLength - 1] << 8))) {
        m_bComplete = true;
        return i;
      }
      ++m_nBadCrc;
      m_nLength = 0;
      continue;
    }
    if (m_nLength == REQUEST_CAPACITY) {
      ++m_nOverlong;
      m_bInFrame = false;
      m_nLength = 0;
      continue;
    }
    m_buffer[m_nLength++] = b;
  }
  return i;
}
