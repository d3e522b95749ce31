/*
 * Gives each thing a command has to say the form and the stream that its output mode calls for. In
 * JSON mode everything goes through one helper that ends and flushes each object's line. In text
 * mode the progress bar leaves the cursor on its own line, so log sentences, notes, errors and the
 * final result wipe it before anything else is printed; the next progress call draws it again.
 */
#include "cli/reporter.h"

#include <cstdio>

#include "cli/json_writer.h"
#include "platform/tick.h"

namespace {
/// At most ten redraws a second on a terminal.
constexpr uint32_t BAR_REDRAW_MS = 100;
/// JSON progress events come more sparsely: they are meant for other programs' logs.
constexpr uint32_t JSON_PROGRESS_MS = 250;
}  // namespace

// The bar is tied to stdout, the same stream that bTerminal describes.
CReporter::CReporter(OutputMode mode, bool bTerminal) : m_mode(mode), m_bTerminal(bTerminal), m_bar(stdout) {}

void CReporter::EmitJson(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Line by line, so that a reader on a pipe follows the run as it happens.
  std::fflush(stdout);
}

void CReporter::Log(const std::string& sentence, LogKind kind) {
  switch (m_mode) {
    case OutputMode::TEXT:
      m_bar.Clear();
      std::printf("%s\n", sentence.c_str());
      std::fflush(stdout);
      break;
    case OutputMode::QUIET:
      // Failures go to stderr, so stdout carries only the figures a command was asked for.
      if (kind == LogKind::FAILURE) std::fprintf(stderr, "%s\n", sentence.c_str());
      break;
    case OutputMode::JSON:
      EmitJson(CJsonObject().Add("event", "log").Add("text", sentence).Text());
      break;
  }
}

void CReporter::Error(const std::string& text) {
  if (m_mode == OutputMode::JSON || text.empty()) return;
  // The bar is on stdout and the reason goes to stderr, but on a terminal both land on the same
  // screen line.
  m_bar.Clear();
  std::fprintf(stderr, "loader: %s\n", text.c_str());
}

void CReporter::Progress(const CProgressFigures& figures, bool bFinal) {
  if (m_mode == OutputMode::QUIET || (m_mode == OutputMode::TEXT && !m_bTerminal)) return;
  const uint32_t now = TickCountMs();
  const uint32_t spacing = m_mode == OutputMode::JSON ? JSON_PROGRESS_MS : BAR_REDRAW_MS;
  // The first call passes because nothing has been shown yet, whatever the stored tick holds.
  // After that, with a last JSON event at tick 1000, a call at 1100 is dropped, unless it is
  // final. The sum can wrap past the top of uint32_t, where a plain > would misjudge it.
  if (!bFinal && m_bProgressShown && !TickIsAfter(now, m_nLastProgressTick + spacing)) return;
  m_bProgressShown = true;
  // Moved only by calls that get through: if dropped ones moved it too, a steady stream of calls
  // would never show anything.
  m_nLastProgressTick = now;
  if (m_mode == OutputMode::TEXT) {
    m_bar.Draw(figures);
    return;
  }
  EmitJson(CJsonObject()
               .Add("event", "progress")
               .Add("phase", "program")
               .Add("lines", figures.nLines)
               .Add("total", figures.nTotal)
               .Add("bytes", static_cast<int64_t>(figures.nBytes))
               .Add("rate", static_cast<int64_t>(figures.nRate))
               .Text());
}

void CReporter::Version(int major, int minor) {
  if (m_mode != OutputMode::JSON) return;
  EmitJson(CJsonObject().Add("event", "version").Add("major", major).Add("minor", minor).Text());
}

void CReporter::ImageInfo(uint32_t start, uint32_t length, uint16_t crc) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject().Add("start", start).Add("length", length).Add("crc", crc).Text());
    return;
  }
  // The figures are the command's output, so --quiet does not hide them.
  std::printf("start 0x%08X length %u crc 0x%04X\n", start, length, crc);
}

void CReporter::Device(const std::string& kind, const std::string& path, uint32_t vendorId, uint32_t productId,
                       const std::string& name) {
  const bool hid = kind == "hid";
  if (m_mode == OutputMode::JSON) {
    CJsonObject object;
    object.Add("event", "device").Add("kind", kind).Add("path", path);
    // A serial port's adapter is described only where the system tells.
    const bool described = hid || vendorId != 0 || productId != 0 || !name.empty();
    // A serial port of which nothing is known gets no such keys at all, instead of zeros that
    // could be taken for real ids.
    if (described) object.Add("vid", vendorId).Add("pid", productId).Add("name", name);
    EmitJson(object.Text());
    return;
  }
  // A HID device shows its ids even when they are zero, a serial port only when one is set; a port
  // with just a name shows path and name. The blank before the name is printed only with a name,
  // so no line ends in a space.
  if (hid)
    std::printf("hid %s %04X:%04X%s%s\n", path.c_str(), vendorId, productId, name.empty() ? "" : " ", name.c_str());
  else if (vendorId != 0 || productId != 0)
    std::printf("serial %s %04X:%04X%s%s\n", path.c_str(), vendorId, productId, name.empty() ? "" : " ", name.c_str());
  else
    std::printf("serial %s%s%s\n", path.c_str(), name.empty() ? "" : " ", name.c_str());
}

void CReporter::Note(const std::string& text) {
  switch (m_mode) {
    case OutputMode::TEXT:
      m_bar.Clear();
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      break;
    case OutputMode::QUIET:
      break;
    case OutputMode::JSON:
      EmitJson(CJsonObject().Add("event", "note").Add("text", text).Text());
      break;
  }
}

void CReporter::Result(Outcome outcome, const std::string& message, bool bVerified) {
  if (m_mode != OutputMode::JSON) {
    m_bar.Clear();
    // Clear flushes only when a bar was showing; this also pushes out lines printed without a
    // flush, such as those of ImageInfo and Device.
    std::fflush(stdout);
    return;
  }
  // Name and exit status both come from the same outcome, so the two cannot disagree.
  EmitJson(CJsonObject()
               .Add("event", "result")
               .Add("outcome", OutcomeName(outcome))
               .Add("exit", ExitStatusOf(outcome))
               .AddBool("verified", bVerified)
               .Add("message", message)
               .Text());
}
