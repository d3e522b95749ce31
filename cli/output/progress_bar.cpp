/*
 * Formats the progress of a step as text and redraws it in place on a terminal. Draw asks for the
 * width, has FormatProgressLine build a line that fits, and overwrites the old one; Clear wipes
 * it, and m_bShown tells whether there is one to wipe. A measured step gets a bar, percentage and
 * sizes, an unmeasured one a spinner and its elapsed time. FormatPlainProgress makes a version for
 * logs, without bar or cursor control.
 */
#include "cli/output/progress_bar.h"

#include <algorithm>

#include "cli/output/text_format.h"
#include "platform/console.h"

namespace {
constexpr int DEFAULT_TERMINAL_WIDTH = 80;
constexpr int MAX_BAR_CELLS = 30;
constexpr int MIN_BAR_CELLS = 10;
constexpr char SPINNER[] = {'|', '/', '-', '\\'};

/// "0:07" for a time left.
std::string MinutesSeconds(uint64_t ms) {
  // Rounds up, so 1 ms left shows as 0:01 and 0:00 appears only for zero.
  const uint64_t seconds = (ms + 999) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}
}  // namespace

int ProgressPercent(const CProgressLine& line) {
  if (line.nTotal == 0) return 0;
  // Limiting the count first keeps the result at 100 or below when more than the total was
  // counted; 999 of 1000 gives 99.
  return static_cast<int>(std::min<uint64_t>(line.nDone, line.nTotal) * 100 / line.nTotal);
}

std::string FormatProgressLine(const CProgressLine& line, int width) {
  std::string text;
  if (!line.bMeasured) {
    text =
        line.strStep + "  " + SPINNER[line.nSpinnerPhase % std::size(SPINNER)] + "  " + DurationText(line.nElapsedMs);
  } else {
    const uint64_t done = std::min(line.nDone, line.nTotal);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", ProgressPercent(line));
    std::string tail = std::string("  ") + percent + "  " + SizeText(done) + "/" + SizeText(line.nTotal);
    // The rate and the time left are unknown until some bytes went out over
    // a measurable time; a run faster than the clock shows none.
    if (line.nRate > 0) tail += "  " + RateText(line.nRate);
    if (done > 0 && line.nRate > 0 && done < line.nTotal)
      tail += "  " + MinutesSeconds((line.nTotal - done) * 1000 / line.nRate) + " left";
    // The 3 is for " [" and "]". With a 7-character step and a 47-character tail, width 79 leaves
    // 22 cells; width 66 leaves 9, too few, so the bar is dropped and the figures stay.
    const int cells = std::clamp(width - static_cast<int>(line.strStep.size() + tail.size()) - 3, 0, MAX_BAR_CELLS);
    text = line.strStep;
    if (cells >= MIN_BAR_CELLS) {
      const int filled = line.nTotal > 0 ? static_cast<int>(done * static_cast<uint64_t>(cells) / line.nTotal) : 0;
      text.append(" [").append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(cells - filled), '.');
      text += ']';
    }
    text += tail;
  }
  // A narrow terminal cuts off the line's end; a negative width gives an empty line.
  if (static_cast<int>(text.size()) > width) text.resize(static_cast<size_t>(std::max(width, 0)));
  return text;
}

std::string FormatPlainProgress(const CProgressLine& line) {
  if (!line.bMeasured) return line.strStep + ": " + DurationText(line.nElapsedMs);
  return line.strStep + ": " + std::to_string(ProgressPercent(line)) + "% (" +
         GroupedCount(std::min(line.nDone, line.nTotal)) + " of " + GroupedCount(line.nTotal) + " bytes" +
         (line.nRate > 0 ? ", " + RateText(line.nRate) : std::string()) + ")";
}

int CProgressBar::TerminalWidth() const {
  const int columns = TerminalColumns(m_pStream);
  return columns > 0 ? columns : DEFAULT_TERMINAL_WIDTH;
}

void CProgressBar::Draw(const CProgressLine& line) {
  // One column short of the width, so the cursor never wraps to a new line.
  const std::string text = FormatProgressLine(line, TerminalWidth() - 1);
  // The erase comes after the text and removes what a longer earlier line left over, without
  // blanking the whole line first.
  std::fprintf(m_pStream, "\r%s\033[K", text.c_str());
  std::fflush(m_pStream);
  m_bShown = true;
}

void CProgressBar::Clear() {
  if (!m_bShown) return;
  std::fputs("\r\033[K", m_pStream);
  std::fflush(m_pStream);
  m_bShown = false;
}
