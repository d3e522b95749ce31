#pragma once
// The report file of production runs: one JSON line per board and run,
// appended, for traceability (which board got which image, when, and how
// it went).
#include <chrono>
#include <cstdint>
#include <string>

#include "cli/options/production_options.h"

/// What one board's run came to.
struct CBoardRunRecord {
  std::chrono::system_clock::time_point start;  ///< when the run of this board began
  const char* szCommand = "program";
  int nBoard = 0;  ///< the board's number in the run's table, from 1
  CBoardTarget link;
  std::string strFile;  ///< the HEX file as named on the command line; empty for none
  bool bHasCrc = false;
  uint16_t nCrc = 0;       ///< the file's image CRC
  std::string strOutcome;  ///< as the JSON result names it: "success", "no_response", ...
  int nExit = 0;           ///< the exit status it stands for
  bool bVerified = false;  ///< the board's CRC matched the file's in this run
  std::string strMessage;  ///< why it failed; empty after success
  std::string strStep;     ///< the step that failed or was stopped; empty for none
  std::string strDetail;   ///< what failed in detail and what to do
  uint32_t nDurationMs = 0;
};

/// The report line of `record`, without a line end:
/// {"time":"2025-01-31T08:15:02.250Z","command":"program","board":1,
///  "link":"udp","device":"127.0.0.1:6234","serial_number":"","file":"fw.hex",
///  "crc":4660,"result":"success","exit":0,"verified":true,"message":"",
///  "duration_ms":1234,"step":"","detail":""}. "crc" is left out without a file.
std::string ReportLine(const CBoardRunRecord& record);

/// An open report file, appended to line by line.
class CReportFile {
 public:
  CReportFile() = default;
  ~CReportFile();
  CReportFile(const CReportFile&) = delete;
  CReportFile& operator=(const CReportFile&) = delete;

  /// Opens `path` for appending (creating it), once for the whole run and
  /// without waiting: a FIFO that no one reads is refused at once, so a stop
  /// works at every point. Not inherited by the boards' loaders. False with
  /// the reason and what to do.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return m_nFd >= 0; }
  /// Appends the line of `record` in one write, so that several loaders may
  /// share one report. The line reaches the file whole or not at all: what
  /// a short write (a full disk) left of it is cut off again. False with the
  /// reason and what to do.
  bool Append(const CBoardRunRecord& record, std::string* error);

 private:
  int m_nFd = -1;
  std::string m_strPath;
};
