#pragma once
#include <cstdint>
#include <string>

#include "cli/output/command_result.h"
#include "cli/options/options.h"
#include "cli/output/progress_bar.h"
#include "ops/sequencer.h"

/// How a run reports.
enum class OutputMode {
  TEXT,   ///< answers on stdout; log, progress, remarks and errors on stderr
  QUIET,  ///< answers on stdout; nothing else on success; failures on stderr
  JSON,   ///< one JSON object per line on stdout for every event
};

/// The figures of a verified full run, for its summary line.
struct CRunSummary {
  uint64_t nBytes = 0;     ///< data bytes of the image
  uint32_t nRecords = 0;   ///< records sent
  uint32_t nRequests = 0;  ///< programming requests
  uint32_t nStart = 0;     ///< first address of the verified range
  uint32_t nEnd = 0;       ///< its last address
  uint16_t nCrc = 0;
  uint32_t nMs = 0;  ///< from the erase request to the verify reply
  uint32_t nResends = 0;
  uint64_t Rate() const { return nMs > 0 ? nBytes * 1000 / nMs : 0; }
};

/// The summary line of a verified full run: "programmed 8,192 bytes (...)".
std::string SummaryText(const CRunSummary& summary);

/// One device of `list`.
struct CDeviceRow {
  std::string strKind;  ///< "hid" or "serial"
  std::string strPath;
  bool bDescribed = false;  ///< the IDs and names below are known
  uint32_t nVendorId = 0;
  uint32_t nProductId = 0;
  std::string strName;
  std::string strSerialNumber;
  std::string strStablePath;  ///< /dev/serial/by-id/..., empty when none
  bool bMatch = false;        ///< the link settings name this device
};

/// One finding of `doctor`.
struct CFinding {
  std::string strCheck;  ///< e.g. "udev-rule"
  bool bOk = true;
  std::string strText;  ///< what was found
  std::string strFix;   ///< what to do; empty when nothing
};

/// Everything a command prints goes through here, so that the three output
/// modes and the two streams stay consistent. Not thread-safe: used from the
/// main thread only (the frame trace writes on its own).
class CReporter {
 public:
  /// `progress`: BAR, LINES or NONE (AUTO already decided from the terminal).
  CReporter(OutputMode mode, ProgressStyle progress, int verbosity);

  OutputMode Mode() const { return m_mode; }

  // --- answers: stdout in every mode but JSON, whose events carry them
  /// One line of a command's answer (the version of `version`).
  void Answer(const std::string& line);
  /// The bootloader version read at connect (JSON mode only; the text is logged).
  void Version(int major, int minor);
  /// The image figures of `info`.
  void ImageInfo(uint32_t start, uint32_t length, uint16_t crc);
  /// One device of `list`.
  void Device(const CDeviceRow& device);
  /// One setting of `config`.
  void Setting(const CSettingRow& setting);
  /// One finding of `doctor`.
  void Finding(const CFinding& finding);

  // --- the run: stderr (JSON: events on stdout)
  /// The link a board command uses; named in text mode when it did not come
  /// from the command line, always an event in JSON mode.
  void LinkChosen(const char* kind, const std::string& target, const CSettingSource& source);
  /// Once: what --wait waits for and what to do.
  void Waiting(const char* kind, const std::string& target, const std::string& text);
  /// One log sentence, as the dialog would append it to its log.
  void Log(const std::string& sentence, LogKind kind = LogKind::STEP);
  /// A reason behind a failure, as "loader: TEXT" (e.g. why the file was
  /// refused); in JSON mode it travels in the result's "message".
  void Error(const std::string& text);
  /// What failed in detail and what to do, on the line after the failure;
  /// in JSON mode it travels in the result's "detail".
  void Detail(const std::string& text);
  /// A remark that is no log sentence of the dialog's (e.g. that a write was
  /// not verified); nothing in quiet mode.
  void Note(const std::string& text);
  /// With -v: a step's timing, the link's counters (stderr in every mode).
  void Verbose(const std::string& text);
  void StepStarted(const std::string& step);
  void StepEnded(const std::string& step, const char* result, uint32_t ms, uint32_t sends);
  /// Progress of a programming step; `totalBytes` the image's data bytes.
  /// Rate-limited here; `bFinal` always shows.
  void Progress(const std::string& step, const CProgressFigures& figures, uint64_t totalBytes, bool bFinal);
  /// Lets a step that only takes time show that it does (a spinner on a terminal).
  void Tick();
  /// The last line of a verified full run.
  void Summary(const CRunSummary& summary);
  /// The final result (JSON mode; the other modes only tidy the terminal
  /// line and end with the exit status).
  void Result(const CCommandResult& result);

 private:
  void EmitJson(const std::string& line);
  /// Puts `text` on stderr on a line of its own (the bar, if shown, goes first).
  void ErrLine(const std::string& text);

  OutputMode m_mode;
  ProgressStyle m_progress;
  int m_nVerbosity;
  CProgressBar m_bar;
  std::string m_strStep;  ///< the step under way, for the spinner
  uint32_t m_nStepStartTick = 0;
  unsigned m_nSpinnerPhase = 0;
  bool m_bProgressShown = false;
  uint32_t m_nLastProgressTick = 0;
  int m_nLastPercentLine = -1;  ///< lines mode: the last multiple of 10 % printed
};
