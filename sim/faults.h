#pragma once
#include <cstddef>
#include <cstdint>

/// Faults put on the replies as they leave the board.
struct CFaultConfig {
  uint32_t nDropEvery = 0;       ///< every Nth reply is not sent (0: never)
  uint32_t nCorruptEvery = 0;    ///< every Nth reply has one bit of its body or CRC flipped
  uint32_t nDuplicateEvery = 0;  ///< every Nth reply is sent twice
  uint32_t nNoise = 0;           ///< random bytes sent in front of every reply frame
  uint32_t nSeed = 1;            ///< seeds the noise and the choice of flipped bit
  bool bSilent = false;          ///< no reply is ever sent
};

/// Longest noise run accepted, so that a shaped reply fits a fixed buffer.
constexpr uint32_t MAX_NOISE = 4096;
/// Room for noise plus the longest reply frame (3 body bytes, 2 CRC bytes,
/// all escaped, SOH and EOT).
constexpr size_t SHAPED_CAPACITY = MAX_NOISE + 2 + 2 * 5;

/// Turns reply bodies into the bytes that go on the wire, with the faults of
/// its configuration applied. Replies are counted from 1, so "every Nth" hits
/// reply N, 2N, ...
///
/// Noise never contains SOH, EOT or DLE: any of them would change how the
/// frame behind it is read (a DLE would escape its SOH, an EOT could close a
/// bogus frame), whereas the noise is meant to be skipped. A corrupted reply
/// has one bit flipped before escaping, so its framing stays intact and only
/// its CRC check fails (CRC-16 catches every single-bit error).
class CFaults {
 public:
  explicit CFaults(const CFaultConfig& config = {});

  /// Frames `body` into `out` (at least SHAPED_CAPACITY bytes) and returns
  /// how often to send those `*pLength` bytes: 0 (dropped), 1 or 2.
  int Shape(const uint8_t* body, size_t bodyLength, uint8_t* out, size_t* pLength);

  uint64_t Dropped() const { return m_nDropped; }
  uint64_t Corrupted() const { return m_nCorrupted; }
  uint64_t Duplicated() const { return m_nDuplicated; }

 private:
  /// xorshift32: reproducible from the seed, and cheap.
  uint32_t NextRandom();

  CFaultConfig m_config;
  uint32_t m_nState;
  uint64_t m_nReplies = 0;
  uint64_t m_nDropped = 0;
  uint64_t m_nCorrupted = 0;
  uint64_t m_nDuplicated = 0;
};
