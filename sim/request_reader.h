#pragma once
#include <cstddef>
#include <cstdint>

/// Body plus CRC bytes the board accepts in one request. Program requests
/// carry up to eleven records, far more than a reply ever holds, so the
/// board keeps its own receiver rather than the host's 253-byte one.
constexpr size_t REQUEST_CAPACITY = 4096;

/// The board's frame receiver. A frame starts at an unescaped SOH; anything
/// outside a frame (line noise, the 0xFF tail of a HID report) is skipped. At
/// the unescaped EOT the CRC is checked: a frame with a wrong CRC, or too short
/// to hold a code and a CRC, is dropped and counted; so is one that outgrows
/// REQUEST_CAPACITY.
class CRequestReader {
 public:
  /// Consumes bytes until a request completes (then stops right behind its
  /// EOT) or the input ends. Returns the bytes consumed; 0 while a completed
  /// request has not been taken with Next().
  size_t Feed(const uint8_t* bytes, size_t count);
  bool IsComplete() const { return m_bComplete; }
  /// The completed request's body (code byte first), without its CRC.
  const uint8_t* Body() const { return m_buffer; }
  size_t BodyLength() const { return m_bComplete ? m_nLength - 2 : 0; }
  /// Releases the completed request.
  void Next();

  uint64_t BadCrcCount() const { return m_nBadCrc; }
  uint64_t OverlongCount() const { return m_nOverlong; }

 private:
  uint8_t m_buffer[REQUEST_CAPACITY] = {};
  size_t m_nLength = 0;
  bool m_bInFrame = false;
  bool m_bEscape = false;
  bool m_bComplete = false;
  uint64_t m_nBadCrc = 0;
  uint64_t m_nOverlong = 0;
};
