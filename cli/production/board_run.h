#pragma once
// One run of a production command over its boards: a child `loader --json`
// per board (the engine keeps process-wide state, so one process runs one
// engine), their events rendered as they come, one summary table, a report
// line per board, and the run's final result.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/options/options.h"
#include "cli/output/event_schema.h"
#include "cli/output/reporter.h"
#include "cli/production/board_child.h"
#include "cli/production/image_snapshot.h"
#include "cli/production/json_reader.h"
#include "cli/production/report_file.h"

/// One board of a run and what became of it.
struct CBoardSlot {
  CBoardTarget link;
  int nNumber = 0;  ///< in the table, from 1
  std::unique_ptr<CBoardChild> child;
  bool bDone = false;
  bool bConnected = false;  ///< its bootloader answered (a version event came)
  bool bResultSeen = false;
  std::string strOutcome;  ///< the child's result outcome, e.g. "success"
  int nExit = 0;
  bool bVerified = false;
  std::string strMessage;
  std::string strStep;      ///< the step that failed, as the child's result names it
  std::string strDetail;    ///< what failed in detail and what to do
  std::string strLinkJson;  ///< the child's link counters, a JSON object; empty when no link was opened
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point startedAt;
  uint32_t nDurationMs = 0;
  int nQuartersShown = 0;  ///< several boards: progress shown in quarters
  /// A retry of a board that was not there: what its loader prints is held
  /// back until the board answers, and dropped when it does not.
  bool bHoldUntilConnected = false;
  std::vector<CParentEvent> held;
  std::vector<std::string> logged;  ///< the log sentences shown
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
struct CProductionSummary {
  std::string strOutcome = "success";  ///< the first failure's outcome in table order
  int nExit = 0;                       ///< and its exit status
  bool bVerified = false;              ///< every board verified the image
  std::string strMessage;              ///< the first failure's message, its step and detail
  std::string strStep;
  std::string strDetail;
  bool bLinkOpened = false;                         ///< a board's link was opened: `link` holds the counters of all
  int64_t link[std::size(LINK_COUNTER_KEYS)] = {};  ///< by LINK_COUNTER_KEYS
  /// With --report: "written", or why lines of it were lost; empty without.
  std::string strReport;
  /// The summary of a run that ended before any board was started.
  static CProductionSummary Of(Outcome outcome, const std::string& message);
};

/// The children of one run over a set of boards, and the rendering of what
/// they print.
class CProductionRun {
 public:
  CProductionRun(const COptions& options, CReporter& reporter, CParentQueue& queue, const CImageSnapshot* snapshot,
                 std::vector<CBoardTarget> boards);

  /// Starts every board's child.
  void Start();
  /// Starts board `index` (again); with `bHoldUntilConnected` its output
  /// shows only once the board answers.
  void StartBoard(size_t index, bool bHoldUntilConnected = false);
  /// Board `index` is reached by `link` from its next start on.
  void SetLink(size_t index, const CBoardTarget& link) { m_slots[index].link = link; }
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
  CProductionSummary Summary() const;

 private:
  bool Several() const { return m_slots.size() > 1; }
  std::string Prefix(const CBoardSlot& slot) const;
  void TakeOutput(CBoardSlot& slot, const std::string& line);
  void TakeError(CBoardSlot& slot, const std::string& line);
  void RecordResult(CBoardSlot& slot, const CJsonMembers& members) const;
  void TakeEnd(CBoardSlot& slot, const CChildExit& exit);
  std::vector<std::string> ChildArguments(const CBoardSlot& slot) const;

  const COptions& m_options;
  CReporter& m_reporter;
  CParentQueue& m_queue;
  const CImageSnapshot* m_pSnapshot;
  std::vector<CBoardSlot> m_slots;
  bool m_bStopAsked = false;
};

/// The final {"event":"result",...} line of a production run (JSON mode only).
void PrintResultEvent(CReporter& reporter, const CProductionSummary& summary);

/// Puts what became of the --report lines into `summary` (`error` from
/// WriteReport): a lost line turns a success into "report_lost" with exit
/// status 2. The run's exit status, given the boards' `status`.
int NoteReport(const CReportFile& report, const std::string& error, int status, CProductionSummary* summary);

/// Opens the --report file when one is asked for; 0, or the exit status
/// after the error has been said.
int OpenRunReport(const COptions& options, CReporter& reporter, CReportFile& report);

/// Whether `command` takes a HEX file.
bool CommandTakesFile(Command command);

/// The id of the next child, unique in the process.
uint64_t NextChildId();

/// A file refused before any board ran: a report line for each of `boards`,
/// with the reason, so that the log misses no board.
void WriteRefusedReport(const COptions& options, const std::vector<CBoardTarget>& boards, CReportFile& report,
                        const std::string& reason);
