/*
 * Sends a run's answers, progress and result to stdout or stderr in the form the output mode asks
 * for. In JSON mode events go out as one object per line through EmitJson; otherwise answers are
 * printed to stdout and remarks go through ErrLine, which first wipes the progress bar.
 * StepStarted resets the state that Progress and Tick share, those two limit how often the step's
 * line is drawn, and StepEnded stops the spinner and wipes the bar. Result comes last and flushes
 * both streams outside JSON mode.
 */
#include "cli/output/reporter.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "cli/output/event_schema.h"
#include "cli/output/json_writer.h"
#include "cli/output/text_format.h"
#include "platform/tick.h"

namespace {
/// At most ten redraws a second on a terminal.
constexpr uint32_t BAR_REDRAW_MS = 100;
/// JSON progress events come more sparsely: they are meant for other programs' logs.
constexpr uint32_t JSON_PROGRESS_MS = 250;
/// Lines mode: a line at every this many percent.
constexpr int PERCENT_LINE_STEP = 10;

// The values and LINK_COUNTER_KEYS are paired by position. The assertion catches a differing count
// but not a differing order, so a new counter has to go at the same place in both lists.
CJsonObject Counters(const CLinkStatistics& s) {
  const int64_t values[] = {s.nRequests,
                            s.nSends,
                            s.nResends,
                            s.nTimeouts,
                            static_cast<int64_t>(s.nBytesSent),
                            static_cast<int64_t>(s.nBytesReceived),
                            s.nReplies,
                            s.nIgnoredReplies,
                            s.nCrcErrors};
  static_assert(std::size(values) == std::size(LINK_COUNTER_KEYS));
  CJsonObject object;
  for (size_t i = 0; i < std::size(values); ++i) object.Add(LINK_COUNTER_KEYS[i], values[i]);
  return object;
}
}  // namespace

CReporter::CReporter(OutputMode mode, ProgressStyle progress, int verbosity)
    : m_mode(mode), m_progress(progress), m_nVerbosity(verbosity), m_bar(stderr) {}

void CReporter::EmitJson(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Line by line, so that a reader on a pipe follows the run as it happens.
  std::fflush(stdout);
}

void CReporter::ErrLine(const std::string& text) {
  // The bar leaves the cursor at its end with no line break, so without the wipe the text would
  // run on from it.
  m_bar.Clear();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void CReporter::Answer(const std::string& line) {
  if (m_mode == OutputMode::JSON) return;
  // The bar is on stderr and the answer on stdout, but both may share a terminal, so the bar is
  // wiped here too.
  m_bar.Clear();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void CReporter::Version(int major, int minor) {
  if (m_mode != OutputMode::JSON) return;
  EmitJson(CJsonObject().Add(KEY_EVENT, EVENT_VERSION).Add("major", major).Add("minor", minor).Text());
}

void CReporter::ImageInfo(uint32_t start, uint32_t length, uint16_t crc) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject().Add(KEY_START, start).Add("length", length).Add(KEY_CRC, crc).Text());
    return;
  }
  // The figures are the command's output, so --quiet does not hide them.
  std::printf("start 0x%08X length %u crc 0x%04X\n", start, length, crc);
}

void CReporter::Device(const CDeviceRow& device) {
  if (m_mode == OutputMode::JSON) {
    CJsonObject object;
    object.Add("event", "device").Add("kind", device.strKind).Add("path", device.strPath);
    // A serial port's adapter is described only where the system tells.
    if (device.bDescribed) {
      // JSON writes the name and serial number even when they are empty, so a described device has
      // these members each time; the text form below leaves empty ones out.
      object.Add("vid", device.nVendorId).Add("pid", device.nProductId).Add("name", device.strName);
      object.Add("serial_number", device.strSerialNumber);
      if (device.strKind == "serial") object.Add("by_id", device.strStablePath);
    }
    EmitJson(object.AddBool("match", device.bMatch).Text());
    return;
  }
  // Devices that do not match get two spaces in place of the "* " mark, so that the columns line
  // up.
  std::string line = std::string(device.bMatch ? "* " : "  ") + device.strKind + " " + device.strPath;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + string temporaries here.
  if (device.bDescribed) {
    line.append(" ").append(UsbIdsText(device.nVendorId, device.nProductId));
    if (!device.strName.empty()) line.append(" \"").append(device.strName).append("\"");
    if (!device.strSerialNumber.empty()) line.append(" serial ").append(device.strSerialNumber);
  }
  if (!device.strStablePath.empty()) line.append(" ").append(device.strStablePath);
  std::printf("%s\n", line.c_str());
}

void CReporter::Setting(const CSettingRow& setting) {
  // A setting without a value has no source to name: JSON gets an empty string, and the text form
  // shows "-" and no brackets.
  const std::string source = setting.strValue.empty() ? std::string() : setting.source.Text();
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject()
                 .Add("event", "setting")
                 .Add("name", setting.strName)
                 .Add("value", setting.strValue)
                 .Add("source", source)
                 .Add("note", setting.strNote)
                 .Text());
    return;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-14s %-24s %s", setting.strName.c_str(),
                setting.strValue.empty() ? "-" : setting.strValue.c_str(),
                setting.strValue.empty() ? "" : ("(" + source + ")").c_str());
  // The fixed columns leave blanks at the end when there is no source or note; they are stripped
  // below before printing.
  std::string text = line;
  if (!setting.strNote.empty()) text += " " + setting.strNote;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::printf("%s\n", text.c_str());
}

void CReporter::Finding(const CFinding& finding) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject()
                 .Add("event", "finding")
                 .Add("check", finding.strCheck)
                 .AddBool("ok", finding.bOk)
                 .Add(KEY_TEXT, finding.strText)
                 .Add("fix", finding.strFix)
                 .Text());
    return;
  }
  // Only bOk is tested, so quiet mode also drops findings that would be marked "note".
  if (m_mode == OutputMode::QUIET && finding.bOk) return;
  // "note": in order, but with something to know or do.
  const char* mark = !finding.bOk ? "problem  " : finding.strFix.empty() ? "ok       " : "note     ";
  std::string line = mark + finding.strText;
  if (!finding.strFix.empty()) line += ": " + finding.strFix;
  std::printf("%s\n", line.c_str());
}

void CReporter::LinkChosen(const char* kind, const std::string& target, const CSettingSource& source) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject()
                 .Add(KEY_EVENT, EVENT_LINK)
                 .Add("kind", kind)
                 .Add("target", target)
                 .Add("source", source.Text())
                 .Text());
    return;
  }
  // Nobody should program a board they did not name: a link that the
  // command line does not name is said first.
  if (m_mode != OutputMode::TEXT || source.origin == SettingOrigin::COMMAND_LINE) return;
  ErrLine("link " + target +
          (source.origin == SettingOrigin::DEFAULT ? " (default)" : " (from " + source.Text() + ")"));
}

void CReporter::Waiting(const char* kind, const std::string& target, const std::string& text) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(
        CJsonObject().Add(KEY_EVENT, EVENT_WAITING).Add("kind", kind).Add("target", target).Add(KEY_TEXT, text).Text());
    return;
  }
  if (m_mode == OutputMode::TEXT) ErrLine(text);
}

// The kind matters only in quiet mode, where failures alone are printed; the JSON event does not
// carry it.
void CReporter::Log(const std::string& sentence, LogKind kind) {
  switch (m_mode) {
    case OutputMode::TEXT:
      ErrLine(sentence);
      break;
    case OutputMode::QUIET:
      if (kind == LogKind::FAILURE) ErrLine(sentence);
      break;
    case OutputMode::JSON:
      EmitJson(CJsonObject().Add(KEY_EVENT, EVENT_LOG).Add(KEY_TEXT, sentence).Text());
      break;
  }
}

void CReporter::Error(const std::string& text) {
  // Empty text is skipped, so a caller without a reason leaves no bare "loader: " line.
  if (m_mode == OutputMode::JSON || text.empty()) return;
  ErrLine("loader: " + text);
}

void CReporter::Detail(const std::string& text) {
  if (m_mode == OutputMode::JSON || text.empty()) return;
  ErrLine(text);
}

void CReporter::Note(const std::string& text) {
  switch (m_mode) {
    case OutputMode::TEXT:
      ErrLine(text);
      break;
    case OutputMode::QUIET:
      break;
    case OutputMode::JSON:
      EmitJson(CJsonObject().Add(KEY_EVENT, EVENT_NOTE).Add(KEY_TEXT, text).Text());
      break;
  }
}

void CReporter::Verbose(const std::string& text) {
  if (m_nVerbosity > 0) ErrLine(text);
}

// Clearing m_bProgressShown lets the spinner run and lets the step's first Progress call through
// without waiting, and -1 lies below the lowest percentage mark. m_nSpinnerPhase is not reset, so
// the spinner carries on from its last frame.
void CReporter::StepStarted(const std::string& step) {
  m_strStep = step;
  m_nStepStartTick = TickCountMs();
  m_nLastPercentLine = -1;
  m_bProgressShown = false;
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject().Add(KEY_EVENT, EVENT_STEP).Add("step", step).Add("state", "started").Text());
    return;
  }
  if (m_mode == OutputMode::TEXT && m_progress == ProgressStyle::LINES) ErrLine(step + ": started");
}

void CReporter::StepEnded(const std::string& step, const char* result, uint32_t ms, uint32_t sends) {
  // With no step name Tick draws nothing, so the spinner can't reappear between steps.
  m_strStep.clear();
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject()
                 .Add(KEY_EVENT, EVENT_STEP)
                 .Add("step", step)
                 .Add("state", "ended")
                 .Add("result", result)
                 .Add(KEY_MS, int64_t{ms})
                 .Add("sends", int64_t{sends})
                 .Text());
    return;
  }
  m_bar.Clear();
}

void CReporter::Progress(const std::string& step, const CProgressFigures& figures, uint64_t totalBytes, bool bFinal) {
  // NONE silences the JSON progress events as well.
  if (m_mode == OutputMode::QUIET || m_progress == ProgressStyle::NONE) return;
  CProgressLine line;
  line.strStep = step;
  line.bMeasured = true;
  line.nTotal = totalBytes;
  // The image's bytes go out record by record: their share follows the records'.
  line.nDone = figures.nTotal > 0 ? totalBytes * static_cast<uint64_t>(std::max(figures.nLines, 0)) /
                                        static_cast<uint64_t>(figures.nTotal)
                                  : 0;
  line.nElapsedMs = figures.nElapsedMs;
  // Taken from the image's bytes sent so far, e.g. 4096 after 500 ms gives 8192 bytes per second.
  // At 0 ms it is 0, which makes the formatters leave out the rate and the time left.
  line.nRate = figures.nElapsedMs > 0 ? line.nDone * 1000 / figures.nElapsedMs : 0;
  const int percent = ProgressPercent(line);

  if (m_mode == OutputMode::TEXT && m_progress == ProgressStyle::LINES) {
    // Rounds down to a multiple of ten: 47 gives 40.
    const int mark = percent / PERCENT_LINE_STEP * PERCENT_LINE_STEP;
    // A mark is printed once per step. A jump from 9 to 35 percent prints one line, showing 35%,
    // and the next follows at 40 or later. Zero is printed only by a final call.
    if (mark <= m_nLastPercentLine || (mark == 0 && !bFinal)) return;
    m_nLastPercentLine = mark;
    ErrLine(FormatPlainProgress(line));
    return;
  }
  const uint32_t now = TickCountMs();
  const uint32_t spacing = m_mode == OutputMode::JSON ? JSON_PROGRESS_MS : BAR_REDRAW_MS;
  // The step's first call and a final one skip the wait. Calls dropped here are not kept for
  // later.
  if (!bFinal && m_bProgressShown && !TickIsAfter(now, m_nLastProgressTick + spacing)) return;
  m_bProgressShown = true;
  m_nLastProgressTick = now;
  if (m_mode == OutputMode::TEXT) {
    m_bar.Draw(line);
    return;
  }
  // The percentage is the records' share computed above, while the other figures are passed on as
  // the caller gave them.
  EmitJson(CJsonObject()
               .Add(KEY_EVENT, EVENT_PROGRESS)
               .Add("phase", "program")
               .Add(KEY_LINES, figures.nLines)
               .Add(KEY_TOTAL, figures.nTotal)
               .Add(KEY_BYTES, static_cast<int64_t>(figures.nBytes))
               .Add(KEY_RATE, static_cast<int64_t>(figures.nRate))
               .Add("percent", percent)
               .Text());
}

void CReporter::Tick() {
  if (m_mode != OutputMode::TEXT || m_progress != ProgressStyle::BAR || m_strStep.empty()) return;
  const uint32_t now = TickCountMs();
  // A spinner line that is not showing, e.g. because ErrLine wiped it, is redrawn without waiting.
  if (m_bar.IsShown() && !TickIsAfter(now, m_nLastProgressTick + BAR_REDRAW_MS)) return;
  // The programming step draws its own, measured line.
  if (m_bProgressShown) return;
  m_nLastProgressTick = now;
  CProgressLine line;
  line.strStep = m_strStep;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  line.nElapsedMs = now - m_nStepStartTick;
  // Moves on one frame per line drawn, not per call; FormatProgressLine takes it modulo the number
  // of frames.
  line.nSpinnerPhase = m_nSpinnerPhase++;
  m_bar.Draw(line);
}

void CReporter::Summary(const CRunSummary& s) {
  if (m_mode == OutputMode::JSON) {
    EmitJson(CJsonObject()
                 .Add(KEY_EVENT, EVENT_SUMMARY)
                 .Add(KEY_BYTES, static_cast<int64_t>(s.nBytes))
                 .Add(KEY_RECORDS, int64_t{s.nRecords})
                 .Add(KEY_REQUESTS, int64_t{s.nRequests})
                 .Add(KEY_START, int64_t{s.nStart})
                 .Add(KEY_END, int64_t{s.nEnd})
                 .Add(KEY_CRC, int64_t{s.nCrc})
                 .Add(KEY_MS, int64_t{s.nMs})
                 .Add(KEY_RATE, static_cast<int64_t>(s.Rate()))
                 .Add(KEY_RESENDS, int64_t{s.nResends})
                 .Text());
    return;
  }
  if (m_mode != OutputMode::TEXT) return;
  ErrLine(SummaryText(s));
}

std::string SummaryText(const CRunSummary& s) {
  // Both addresses are inclusive, nEnd being the last one in the range. The rate covers the whole
  // time in nMs, so 8192 bytes in 2000 ms is 4096 bytes per second.
  return "programmed " + GroupedCount(s.nBytes) + " bytes (" + CountOf(s.nRecords, "record") + " in " +
         CountOf(s.nRequests, "request") + ") " + Hex32(s.nStart) + "\u2013" + Hex32(s.nEnd) + ", CRC " +
         Hex16(s.nCrc) + ", in " + DurationText(s.nMs) + " (" + RateText(s.Rate()) + "), " +
         CountOf(s.nResends, "resend");
}

void CReporter::Result(const CCommandResult& result) {
  if (m_mode != OutputMode::JSON) {
    m_bar.Clear();
    std::fflush(stdout);
    std::fflush(stderr);
    return;
  }
  CJsonObject object;
  object.Add(KEY_EVENT, EVENT_RESULT)
      .Add(KEY_OUTCOME, OutcomeName(result.outcome))
      .Add(KEY_EXIT, result.ExitStatus())
      .AddBool(KEY_VERIFIED, result.bVerified)
      .Add(KEY_MESSAGE, result.strMessage)
      .Add(KEY_STEP, result.strStep)
      .Add(KEY_DETAIL, result.strDetail);
  // A negative count means there is none to report, so the member is left out; 0 is written.
  if (result.nRecordsAcknowledged >= 0) object.Add(KEY_RECORDS_ACKNOWLEDGED, result.nRecordsAcknowledged);
  // The counters appear only if the link was opened, so a reader has to accept a result without
  // them.
  if (result.bLinkOpened) object.AddObject(KEY_LINK, Counters(result.statistics));
  EmitJson(object.Text());
}
