#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

/// What one progress line shows: a step whose share done is known (the
/// programming step) or one that only takes time (connect, erase, verify).
struct CProgressLine {
  std::string strStep;         ///< "program", "erase", ...
  bool bMeasured = false;      ///< the figures below the spinner are known
  uint64_t nDone = 0;          ///< measured: bytes of the image sent so far
  uint64_t nTotal = 0;         ///< measured: bytes of the image
  uint64_t nRate = 0;          ///< measured: bytes per second so far
  uint32_t nElapsedMs = 0;     ///< time since the step began
  unsigned nSpinnerPhase = 0;  ///< not measured: which spinner frame
};

/// The share done of `line`, 0 to 100 (rounded down, so 100 only at the end).
int ProgressPercent(const CProgressLine& line);

/// One line to redraw in place, at most `width` characters, e.g.
/// "program [##########..........]  48%  512.0 KiB/1.0 MiB  498 KiB/s  0:01 left",
/// or "erase  |  1.2 s" for a step that only takes time.
std::string FormatProgressLine(const CProgressLine& line, int width);

/// One plain line for a log that is not a terminal, e.g.
/// "program: 40% (419,430 of 1,048,576 bytes, 498 KiB/s)".
std::string FormatPlainProgress(const CProgressLine& line);

/// A progress line redrawn in place on a terminal, on one line of `stream`.
class CProgressBar {
 public:
  explicit CProgressBar(FILE* stream) : m_pStream(stream) {}
  /// Draws the line over the one it occupies.
  void Draw(const CProgressLine& line);
  /// Wipes the line so that the next text starts on a clean line; nothing when none shows.
  void Clear();
  bool IsShown() const { return m_bShown; }

 private:
  /// Columns of the terminal, or a usual width when it cannot be asked.
  int TerminalWidth() const;

  FILE* m_pStream;
  bool m_bShown = false;
};
