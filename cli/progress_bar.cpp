/*
 * Lays out one line of progress text and redraws it in place on a stream. The figures at the end
 * are formatted first, and the bar gets the columns they leave. Drawing marks the line as shown,
 * so that clearing writes nothing when no bar is there.
 */
#include "cli/progress_bar.h"

#include <algorithm>

#include "platform/console.h"

namespace {
constexpr int DEFAULT_TERMINAL_WIDTH = 80;
constexpr int MAX_BAR_CELLS = 30;
constexpr int MIN_BAR_CELLS = 10;

std::string FormatRate(uint64_t bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  else if (bytesPerSecond >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB/s", static_cast<double>(bytesPerSecond) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%llu B/s", static_cast<unsigned long long>(bytesPerSecond));
  return text;
}
}  // namespace

std::string FormatProgressLine(const CProgressFigures& figures, int width) {
  const int32_t total = std::max<int32_t>(figures.nTotal, 0);
  // Kept within 0..total: a larger count would make total - lines negative before its cast to
  // unsigned, and would fill more cells than the bar has.
  const int32_t lines = std::clamp<int32_t>(figures.nLines, 0, total);
  char tail[96];
  // Time left from the line rate so far; unknown until some lines went out.
  if (lines > 0 && figures.nElapsedMs > 0) {
    const uint64_t leftMs = static_cast<uint64_t>(total - lines) * figures.nElapsedMs / static_cast<uint64_t>(lines);
    // Rounded up to whole seconds: 512 of 1024 lines after 2100 ms leave 2100 ms, shown as 0:03.
    const uint64_t leftS = (leftMs + 999) / 1000;
    std::snprintf(tail, sizeof tail, " %d/%d lines  %s  %llu:%02llu left", lines, total,
                  FormatRate(figures.nRate).c_str(), static_cast<unsigned long long>(leftS / 60),
                  static_cast<unsigned long long>(leftS % 60));
  } else {
    std::snprintf(tail, sizeof tail, " %d/%d lines  %s", lines, total, FormatRate(figures.nRate).c_str());
  }
  // The 2 is for the brackets. At width 79 a tail of 40 leaves 37, capped to 30 cells; at width 50
  // it leaves 8, too few, and the bar is dropped.
  const int cells = std::clamp(width - static_cast<int>(std::string(tail).size()) - 2, 0, MAX_BAR_CELLS);
  std::string line;
  if (cells >= MIN_BAR_CELLS) {
    const int filled = total > 0 ? static_cast<int>(static_cast<int64_t>(lines) * cells / total) : 0;
    line.append(1, '[').append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(cells - filled), '.');
    line += ']';
  }
  line += tail;
  if (static_cast<int>(line.size()) > width) line.resize(std::max(width, 0));
  return line;
}

int CProgressBar::TerminalWidth() const {
  const int columns = TerminalColumns(m_pStream);
  return columns > 0 ? columns : DEFAULT_TERMINAL_WIDTH;
}

void CProgressBar::Draw(const CProgressFigures& figures) {
  // One column short of the width, so the cursor never wraps to a new line.
  const std::string line = FormatProgressLine(figures, TerminalWidth() - 1);
  // The escape erases what a longer line before left behind; without a line end, the flush is what
  // makes the bar appear.
  std::fprintf(m_pStream, "\r%s\033[K", line.c_str());
  std::fflush(m_pStream);
  m_bShown = true;
}

void CProgressBar::Clear() {
  if (!m_bShown) return;
  std::fputs("\r\033[K", m_pStream);
  std::fflush(m_pStream);
  m_bShown = false;
}
