#pragma once
#include <cstdint>
#include <string>

#include "cli/exit_codes.h"
#include "cli/progress_bar.h"
#include "ops/sequencer.h"

/// How a run reports.
enum class OutputMode {
  TEXT,   ///< log sentences on stdout, a progress bar when stdout is a terminal
  QUIET,  ///< nothing on success; failure sentences and reasons on stderr
  JSON,   ///< one JSON object per line on stdout for every event
};


/// Everything a command prints goes through here, so that the three output
/// modes stay consistent. Not thread-safe: used from the main thread only.
class CReporter {
 public:
  /// `bTerminal`: stdout is a terminal (the progress bar is drawn only then).
  CReporter(OutputMode mode, bool bTerminal);

  OutputMode Mode() const { return m_mode; }
  /// One log sentence, as the dialog would append it to its log.
  void Log(const std::string& sentence, LogKind kind = LogKind::STEP);
  /// A reason behind a failure (e.g. why the file was refused): stderr in
  /// text and quiet modes; in JSON mode it travels in the result's "message".
  void Error(const std::string& text);
  /// Progress of a programming run. Rate-limited here; `bFinal` always shows.
  void Progress(const CProgressFigures& figures, bool bFinal);
  /// The bootloader version read at connect (JSON mode only; the text is logged).
  void Version(int major, int minor);
  /// The image figures of `info`.
  void ImageInfo(uint32_t start, uint32_t length, uint16_t crc);
  /// One device of `list`: kind "hid" or "serial".
  void Device(const std::string& kind, const std::string& path, uint32_t vendorId, uint32_t productId,
              const std::string& name);
  /// A remark on a finished step that is no log sentence of the dialog's
  /// (e.g. that a write was not verified): stdout in text mode, a "note"
  /// event in JSON mode, nothing in quiet mode.
  void Note(const std::string& text);
  /// The final result (JSON mode only: the other modes end with the exit
  /// status). `bVerified`: the board's CRC matched the file's in this run.
  void Result(Outcome outcome, const std::string& message, bool bVerified);

 private:
  void EmitJson(const std::string& line);

  OutputMode m_mode;
  bool m_bTerminal;
  CProgressBar m_bar;
  bool m_bProgressShown = false;
  uint32_t m_nLastProgressTick = 0;
};
