#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "ops/sequencer.h"

/// One line of the bar, at most `width` characters, e.g.
/// "[##########..........]  512/1024 lines  23.4 KiB/s  0:03 left".
std::string FormatProgressLine(const CProgressFigures& figures, int width);

/// A progress bar redrawn in place on a terminal, on one line of `stream`.
class CProgressBar {
 public:
  explicit CProgressBar(FILE* stream) : m_pStream(stream) {}
  /// Draws the bar over the line it occupies.
  void Draw(const CProgressFigures& figures);
  /// Wipes the bar so that the next text starts on a clean line; nothing when none shows.
  void Clear();

 private:
  /// Columns of the terminal, or a usual width when it cannot be asked.
  int TerminalWidth() const;

  FILE* m_pStream;
  bool m_bShown = false;
};
