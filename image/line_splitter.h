#pragma once
// Splitting a text file into lines as its pieces arrive, for the readers of
// line-based firmware files (Intel HEX, S-records).
#include <cstddef>

/// Lines end at LF, CR LF or a lone CR; a CR LF pair split across two pieces
/// still ends one line.
class CLineSplitter {
 public:
  /// Hands each stretch of a line to `keep(text, length)` (a line may come in
  /// several stretches) and calls `endLine()` at each line end. False as soon
  /// as `endLine` returns false.
  template <typename Keep, typename EndLine>
  bool Feed(const char* text, size_t length, Keep&& keep, EndLine&& endLine) {
    const char* end = text + length;
    while (text < end) {
      if (m_bAfterCr) {
        m_bAfterCr = false;
        if (*text == '\n') {
          ++text;
          continue;
        }
      }
      const char* stop = text;
      while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
      keep(text, static_cast<size_t>(stop - text));
      if (stop == end) break;
      m_bAfterCr = *stop == '\r';
      text = stop + 1;
      if (!endLine()) return false;
    }
    return true;
  }

 private:
  bool m_bAfterCr = false;  ///< the last line ended with CR: a LF right after belongs to it
};
