/*
 * Builds the wire form of a reply: noise, then the body and its CRC as one escaped frame, damaged
 * or repeated when its number says so. Noise and flipped bits draw on one generator state, so the
 * same seed, settings and replies give the same bytes.
 */
#include "sim/faults.h"

#include "protocol/frame_codec.h"

namespace {

bool IsEvery(uint64_t index, uint32_t every) { return every != 0 && index % every == 0; }

}  // namespace

// Xorshift never leaves state zero, so a zero seed is replaced by a nonzero constant.
CFaults::CFaults(const CFaultConfig& config)
    : m_config(config), m_nState(config.nSeed != 0 ? config.nSeed : 0x9E3779B9u) {}

uint32_t CFaults::NextRandom() {
  m_nState ^= m_nState << 13;
  m_nState ^= m_nState >> 17;
  m_nState ^= m_nState << 5;
  return m_nState;
}

int CFaults::Shape(const uint8_t* body, size_t bodyLength, uint8_t* out, size_t* pLength) {
  *pLength = 0;
  if (m_config.bSilent) return 0;
  const uint64_t index = ++m_nReplies;
  if (IsEvery(index, m_config.nDropEvery)) {
    ++m_nDropped;
    return 0;
  }
  if (bodyLength == 0 || bodyLength > 3) return 0;
  size_t n = 0;
  const uint32_t noise = m_config.nNoise < MAX_NOISE ? m_config.nNoise : MAX_NOISE;
  while (n < noise) {
    const uint8_t b = static_cast<uint8_t>(NextRandom());
    if (!NeedsEscape(b)) out[n++] = b;
  }
  uint8_t bodyWithCrc[5];
  for (size_t i = 0; i < bodyLength; ++i) bodyWithCrc[i] = body[i];
  const uint16_t crc = ComputeCrc16(body, static_cast<uint32_t>(bodyLength));
  bodyWithCrc[bodyLength] = static_cast<uint8_t>(crc & 0xFF);
  bodyWithCrc[bodyLength + 1] = static_cast<uint8_t>(crc >> 8);
  if (IsEvery(index, m_config.nCorruptEvery)) {
    // The CRC bytes can be hit too: a 1-byte body gives 24 bits, and bit 13 is bit 5 of byte 1,
    // the low CRC byte.
    const uint32_t bit = NextRandom() % static_cast<uint32_t>((bodyLength + 2) * 8);
    bodyWithCrc[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ++m_nCorrupted;
  }
  n += StuffFrame(bodyWithCrc, bodyLength + 2, out + n, SHAPED_CAPACITY - n);
  *pLength = n;
  if (IsEvery(index, m_config.nDuplicateEvery)) {
    ++m_nDuplicated;
    return 2;
  }
  return 1;
}
