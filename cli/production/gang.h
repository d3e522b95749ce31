#pragma once
// Production runs of the command line: several boards at once, each run by
// a child `loader --json` of its own (the engine keeps process-wide state,
// so one process runs one engine), their events merged, one summary table,
// a report line per board. `--watch` repeats such runs (cli/watch.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/production/board_child.h"
#include "cli/production/json_reader.h"
#include "cli/options/options.h"
#include "cli/production/report_file.h"
#include "cli/output/reporter.h"

/// A private copy of the HEX file for the boards of one run, loaded and
/// checked once: every board gets the same bytes, whatever happens to the
/// file meanwhile. Its folder is removed with it.
class CImageSnapshot {
 public:
  CImageSnapshot() = default;
  ~CImageSnapshot();
  CImageSnapshot(const CImageSnapshot&) = delete;
  CImageSnapshot& operator=(const CImageSnapshot&) = delete;

  /// Copies `path` and loads the copy. False when it cannot be copied or is
  /// refused; `*error` then says why, naming `path` (as a run names the file).
  bool Take(const std::string& path, std::string* error);
  const std::string& CopyPath() const { return m_strCopy; }
  const std::string& ShownPath() const { return m_strShown; }
  uint16_t Crc() const { return m_nCrc; }
  /// The data bytes of the file's records.
  uint64_t DataBytes() const { return m_nDataBytes; }
  /// The last record of the file is an end-of-file record.
  bool HasEndRecord() const { return m_bEndRecord; }
  /// The last Take failed for want of a temporary folder, not for the file.
  bool EnvironmentFault() const { return m_bEnvironmentFault; }
  /// `text` with the copy's path replaced by the file's; `json` for text
  /// inside a JSON line.
  std::string ShowPath(const std::string& text, bool json) const;

 private:
  void Remove();
  std::string m_strFolder;
  std::string m_strCopy;
  std::string m_strShown;
  uint16_t m_nCrc = 0;
  uint64_t m_nDataBytes = 0;
  bool m_bEndRecord = false;
  bool m_bEnvironmentFault = false;
  int m_nCopySlot = -1;  ///< its registration for removal however the program ends
};

/// One board of a run and what became of it.
struct CBoardSlot {
  CBoardLink link;
  int nNumber = 0;  ///< in the table, from 1
  std::unique_ptr<CBoardChild> child;
  bool bDone = false;
  bool bConnected = false;  ///< its bootloader answered (a version event came)
  bool bResultSeen = false;
  std::string strOutcome;  ///< the child's result outcome, e.g. "success"
  int nExit = 0;
  bool bVerified = false;
  std::string strMessage;
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point startedAt;
  uint32_t nDurationMs = 0;
  int nQuartersShown = 0;  ///< several boards: progress shown in quarters
  /// A retry of a board that was not there: what its loader prints is held
  /// back until the board answers, and dropped when it does not.
  bool bHoldUntilConnected = false;
  std::vector<CParentEvent> held;
  std::chrono::steady_clock::time_point firstProgress;
  bool bProgressSeen = false;

  bool Succeeded() const { return bDone && nExit == 0; }
  /// It ended without reaching its bootloader: the device was missing or
  /// nothing answered the connect request.
  bool BoardAbsent() const {
    return bDone && !bConnected && (strOutcome == "link_error" || strOutcome == "no_response");
  }
};

/// What a production run came to, for its final JSON result.
struct CGangSummary {
  std::string strOutcome = "success";  ///< the first failure's outcome in table order
  int nExit = 0;                       ///< and its exit status
  bool bVerified = false;              ///< every board verified the image
  std::string strMessage;              ///< "[2] udp 127.0.0.1:6234: No Response ..." for each failure
  /// With --report: "written", or why lines of it were lost; empty without.
  std::string strReport;
  /// The summary of a run that ended before any board was started.
  static CGangSummary Of(Outcome outcome, const std::string& message);
};

/// The children of one run over a set of boards, and the rendering of what
/// they print.
class CGangRun {
 public:
  CGangRun(const COptions& options, CReporter& reporter, CParentQueue& queue, const CImageSnapshot* snapshot,
           std::vector<CBoardLink> boards);

  /// Starts every board's child.
  void Start();
  /// Starts board `index` (again); with `bHoldUntilConnected` its output
  /// shows only once the board answers.
  void StartBoard(size_t index, bool bHoldUntilConnected = false);
  /// Board `index` is reached by `link` from its next start on.
  void SetLink(size_t index, const CBoardLink& link) { m_slots[index].link = link; }
  /// Acts on `event`; false when it concerns no child of this run.
  bool Take(const CParentEvent& event);
  bool Done() const;
  /// A stop request: the first is passed on to every child still running,
  /// so that each ends cleanly and says where it stopped; a second ends them
  /// at once.
  void Stop();
  bool StopAsked() const { return m_bStopAsked; }

  size_t Count() const { return m_slots.size(); }
  const CBoardSlot& Slot(size_t index) const { return m_slots[index]; }
  /// 0 when every board succeeded, else the exit status of the first board
  /// in the table that failed.
  int ExitStatus() const;
  /// The summary table: stdout in text mode; stderr in quiet mode, and then
  /// only when a board failed; nothing in JSON mode.
  void PrintTable() const;
  /// Appends a line per board to `report`. Empty, or what was lost and why
  /// (also printed, outside JSON mode).
  std::string WriteReport(CReportFile& report, bool bHasFile) const;
  CGangSummary Summary() const;

 private:
  bool Several() const { return m_slots.size() > 1; }
  std::string Prefix(const CBoardSlot& slot) const;
  /// `text` of a child with the original file's name in place of the copy's.
  std::string Shown(const std::string& text, bool json) const;
  void TakeOutput(CBoardSlot& slot, const std::string& line);
  void TakeError(CBoardSlot& slot, const std::string& line);
  void RecordResult(CBoardSlot& slot, const CJsonMembers& members) const;
  void TakeEnd(CBoardSlot& slot, const CChildExit& exit);
  std::vector<std::string> ChildArguments(const CBoardLink& link) const;

  const COptions& m_options;
  CReporter& m_reporter;
  CParentQueue& m_queue;
  const CImageSnapshot* m_pSnapshot;
  std::vector<CBoardSlot> m_slots;
  bool m_bStopAsked = false;
};

/// The boards of a run: --all lists the USB HID devices with the IDs; a USB
/// board named by its IDs alone gets the node of the first such device (the
/// one the link would open); serial numbers are filled in where the system
/// tells them.
std::vector<CBoardLink> ResolveBoards(const COptions& options);

/// The message of a missing USB HID device with the IDs of `options` (the
/// link's own), for --all with no device.
std::string MissingDeviceMessage(const COptions& options);

/// The final {"event":"result",...} line of a production run (JSON mode only).
void PrintResultEvent(CReporter& reporter, const CGangSummary& summary);

/// Puts what became of the --report lines into `summary` (`error` from
/// WriteReport): a lost line turns a success into "report_lost" with exit
/// status 2. The run's exit status, given the boards' `status`.
int NoteReport(const CReportFile& report, const std::string& error, int status, CGangSummary* summary);

/// Opens the --report file when one is asked for; 0, or the exit status
/// after the error has been said.
int OpenRunReport(const COptions& options, CReporter& reporter, CReportFile& report);

/// Whether `command` takes a HEX file.
bool CommandTakesFile(Command command);

/// The id of the next child, unique in the process.
uint64_t NextChildId();

/// Runs a production command (several boards, --all, --report, --watch):
/// prints everything, the final JSON result included, and returns the exit
/// status.
int RunProductionCommand(const COptions& options, CReporter& reporter);
