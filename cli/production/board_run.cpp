/*
 * Runs one loader child per board and merges what they report into one output, one exit status and
 * one report. Start launches the children; the caller's loop then passes queued events to Take,
 * which finds the slot by child id and updates it, until Done holds. Each slot collects the state
 * of its board, and PrintTable, WriteReport, Summary and ExitStatus read the slots afterwards, so
 * they belong after the last end event. The free functions at the end cover the closing result
 * event and the runs that stop before a child is started.
 */
#include "cli/production/board_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>

#include "cli/interrupts.h"
#include "cli/production/child_arguments.h"
#include "cli/output/json_writer.h"
#include "platform/child_process.h"

namespace {

/// The outcome that an exit status stands for, for a child that ended
/// without its result line.
std::string OutcomeOfStatus(int status) {
  // The named outcomes are tried before the interrupt statuses, and the first match wins. A child
  // ended by a signal is looked up here as 128 plus the signal number.
  for (const Outcome outcome : {Outcome::SUCCESS, Outcome::VERIFICATION_FAILED, Outcome::USAGE, Outcome::LINK_ERROR,
                                Outcome::FILE_REFUSED, Outcome::NO_RESPONSE})
    if (ExitStatusOf(outcome) == status) return OutcomeName(outcome);
  if (IsInterruptExitStatus(status)) return "interrupted";
  return "failed";
}

/// `json` (an object) with "board":N as its first member.
std::string WithBoardKey(const std::string& json, int board) {
  const size_t open = json.find('{');
  if (open == std::string::npos) return json;
  const std::string key = std::string("\"") + KEY_BOARD + "\":" + std::to_string(board);
  // The comma depends on whether a member follows: for board 2, {"a":1} becomes {"board":2,"a":1},
  // while {} becomes {"board":2}. Text without a brace is returned unchanged.
  const size_t next = json.find_first_not_of(" \t", open + 1);
  const bool empty = next != std::string::npos && json[next] == '}';
  return json.substr(0, open + 1) + key + (empty ? "" : ",") + json.substr(open + 1);
}

/// "[2]": how a board is named in the table and before its lines.
std::string BoardTag(int number) {
  std::string tag = "[";
  tag += std::to_string(number);
  tag += ']';
  return tag;
}

/// The width the table and the lines below it keep to.
constexpr size_t TABLE_COLUMNS = 100;

/// `text` in lines of up to `width` bytes, broken at spaces (a longer word
/// stands on a line of its own).
std::vector<std::string> Wrapped(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the space that would join the word to the line. At width 10, "verify the flash"
    // gives "verify the" (6 + 1 + 3 = 10 still fits) and then "flash".
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty text still yields one empty line, so a blank line inside a message is kept when it is
  // printed.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

/// How the table names an outcome: the words people read.
std::string ResultWords(const std::string& outcome) {
  if (outcome == "verification_failed") return "verify failed";
  if (outcome == "usage") return "usage error";
  std::string words = outcome;
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

std::string FormatSeconds(uint32_t ms) {
  char text[32];
  // 4250 ms gives "4.25 s" and 12500 ms gives "12.5 s".
  std::snprintf(text, sizeof text, ms < 10000 ? "%.2f s" : "%.1f s", ms / 1000.0);
  return text;
}

}  // namespace
bool CommandTakesFile(Command command) {
  return command == Command::PROGRAM || command == Command::WRITE || command == Command::VERIFY;
}

uint64_t NextChildId() {
  // Ids start at 1 and are not reused for a retry, so late events of a replaced child match no
  // slot in Take. An event whose nChild is left at its default 0 matches none either.
  static std::atomic<uint64_t> next{1};
  return next++;
}

CProductionRun::CProductionRun(const COptions& options, CReporter& reporter, CParentQueue& queue,
                               const CImageSnapshot* snapshot, std::vector<CBoardTarget> boards)
    : m_options(options), m_reporter(reporter), m_queue(queue), m_pSnapshot(snapshot) {
  // Boards are numbered from 1 in the order given; the number stays with the slot through retries
  // and names the board in tags, JSON lines and the report.
  int number = 1;
  for (CBoardTarget& link : boards) {
    CBoardSlot slot;
    slot.link = std::move(link);
    slot.nNumber = number++;
    m_slots.push_back(std::move(slot));
  }
}

std::vector<std::string> CProductionRun::ChildArguments(const CBoardSlot& slot) const {
  CChildBoard child;
  child.board = slot.link;
  // Number 0 stands for a run of one board, whose lines carry no tag.
  child.nNumber = Several() ? slot.nNumber : 0;
  if (m_pSnapshot != nullptr) {
    child.strFile = m_pSnapshot->CopyPath();
    child.strShown = m_pSnapshot->ShownPath();
  }
  // The leading :: picks the free function; without it the name would resolve to this member,
  // which takes other arguments.
  return ::ChildArguments(m_options, child, CurrentExecutablePath());
}

void CProductionRun::Start() {
  if (Several() && m_reporter.Mode() == OutputMode::TEXT) {
    // Which board is which, before their lines mingle.
    m_reporter.Note(std::string(CommandName(m_options.command)) + ": " + std::to_string(Count()) + " boards" +
                    (m_pSnapshot != nullptr ? " with " + m_pSnapshot->ShownPath() : std::string()));
    for (const CBoardSlot& slot : m_slots) m_reporter.Note(BoardTag(slot.nNumber) + " " + slot.link.Label());
  }
  // All children are started before the caller handles an event. A board that cannot be started
  // marks its own slot as failed and does not keep the others from starting.
  for (size_t i = 0; i < m_slots.size(); ++i) StartBoard(i);
}

void CProductionRun::StartBoard(size_t index, bool bHoldUntilConnected) {
  CBoardSlot& slot = m_slots[index];
  // Only the link and the number survive a restart; the outcome, logged lines and progress of an
  // earlier try must not leak into the new one. Assigning the fresh slot also destroys the old
  // CBoardChild, whose destructor kills its process and joins its threads.
  CBoardSlot fresh;
  fresh.link = slot.link;
  fresh.nNumber = slot.nNumber;
  fresh.bHoldUntilConnected = bHoldUntilConnected;
  slot = std::move(fresh);
  slot.started = std::chrono::steady_clock::now();
  slot.startedAt = std::chrono::system_clock::now();
  // A retry says nothing until the board answers; its first try said which board it is.
  if (m_reporter.Mode() == OutputMode::JSON && !bHoldUntilConnected) {
    std::puts(CJsonObject()
                  .Add(KEY_EVENT, EVENT_BOARD)
                  .Add(KEY_BOARD, slot.nNumber)
                  .Add("link", slot.link.Kind())
                  .Add("device", slot.link.Device())
                  .Add("serial_number", slot.link.strSerialNumber)
                  .Text()
                  .c_str());
    // stdout is block buffered when it is a pipe, so without the flush a program reading the
    // events would see them late.
    std::fflush(stdout);
  }
  slot.child = std::make_unique<CBoardChild>(NextChildId(), m_queue);
  std::string error;
  if (CurrentExecutablePath().empty()) error = "the path of this program is unknown";
  if (error.empty() && slot.child->Start(ChildArguments(slot), &error)) return;
  // No thread runs after a failed start, so no CHILD_ENDED event will come for this board. The
  // slot is therefore closed here; otherwise Done would stay false and the caller's loop would
  // wait forever.
  slot.child.reset();
  slot.bDone = true;
  slot.strOutcome = "failed";
  slot.nExit = EXIT_STATUS_LINK;
  slot.strMessage = "cannot start the loader for this board: " + error;
}

// Returns true when the event belonged to a running child of this run, and false for anything
// else, such as a file change, a stop request or an event of a child that a retry has replaced.
bool CProductionRun::Take(const CParentEvent& event) {
  for (CBoardSlot& slot : m_slots) {
    if (slot.bDone || !slot.child || slot.child->Id() != event.nChild) continue;
    if (slot.bHoldUntilConnected && event.kind != CParentEvent::Kind::CHILD_ENDED) {
      // While a retry is held, its lines are stored instead of shown. The end event is not held:
      // it goes on to TakeEnd, so a try that never reached the board closes its slot without
      // showing those lines.
      slot.held.push_back(event);
      CJsonMembers members;
      const bool parsed = event.kind == CParentEvent::Kind::OUTPUT_LINE && ParseJsonObject(event.strText, &members);
      const std::string name = parsed ? JsonText(members, KEY_EVENT) : std::string();
      // The result is taken even from a held line, so that the slot has the right outcome if the
      // board does not answer. If the line is replayed later, it is recorded once more with the
      // same values.
      if (name == EVENT_RESULT) RecordResult(slot, members);
      if (name != EVENT_VERSION) return true;
      // The board answers: show what was held back, this line included.
      slot.bHoldUntilConnected = false;
      // The flag is cleared and the list moved out before the replay, because Take is called again
      // for each stored event. With the flag still set, those calls would store the events again,
      // into the list being walked.
      std::vector<CParentEvent> held = std::move(slot.held);
      for (const CParentEvent& earlier : held) Take(earlier);
      return true;
    }
    switch (event.kind) {
      case CParentEvent::Kind::OUTPUT_LINE:
        TakeOutput(slot, event.strText);
        break;
      case CParentEvent::Kind::ERROR_LINE:
        TakeError(slot, event.strText);
        break;
      case CParentEvent::Kind::CHILD_ENDED:
        TakeEnd(slot, event.exit);
        break;
      default:
        return false;
    }
    return true;
  }
  return false;
}

void CProductionRun::RecordResult(CBoardSlot& slot, const CJsonMembers& members) const {
  slot.bResultSeen = true;
  // The fallbacks make a result event that lacks its outcome or exit status count as a failure
  // rather than as a success.
  slot.strOutcome = JsonText(members, KEY_OUTCOME, "failed");
  slot.nExit = static_cast<int>(JsonInteger(members, KEY_EXIT, EXIT_STATUS_USAGE));
  slot.bVerified = JsonBool(members, KEY_VERIFIED);
  slot.strMessage = JsonText(members, KEY_MESSAGE);
  slot.strStep = JsonText(members, KEY_STEP);
  slot.strDetail = JsonText(members, KEY_DETAIL);
  if (const auto link = members.find(KEY_LINK); link != members.end() && link->second.kind == CJsonValue::Kind::OBJECT)
    slot.strLinkJson = link->second.strText;
  // Stopped by the run: the status says what stopped the run itself (SIGTERM: 143).
  if (slot.strOutcome == "interrupted" && InterruptStatus() != 0) slot.nExit = InterruptStatus();
}

void CProductionRun::TakeError(CBoardSlot& slot, const std::string& line) {
  // The logged lines are what PrintTable later compares a failure message with, so that a single
  // board's message is not said twice.
  slot.logged.push_back(line);
  std::fprintf(stderr, "%s%s\n", Prefix(slot).c_str(), line.c_str());
}

std::string CProductionRun::Prefix(const CBoardSlot& slot) const {
  return Several() ? BoardTag(slot.nNumber) + " " : std::string();
}

void CProductionRun::TakeOutput(CBoardSlot& slot, const std::string& line) {
  CJsonMembers members;
  // Such a line goes to stderr in every mode, which keeps plain text out of the JSON events on
  // stdout.
  if (!ParseJsonObject(line, &members)) {
    // Not an event: say it as the child said it.
    std::fprintf(stderr, "%s%s\n", Prefix(slot).c_str(), line.c_str());
    return;
  }
  const std::string event = JsonText(members, KEY_EVENT);
  if (event == EVENT_VERSION) slot.bConnected = true;
  if (event == EVENT_RESULT) RecordResult(slot, members);
  // In JSON mode the child's line is passed on as it came, with the board's number added, so
  // events and members unknown to this code get through too. The slot has been updated by then,
  // since the early return skips the rest.
  if (m_reporter.Mode() == OutputMode::JSON) {
    std::puts(WithBoardKey(line, slot.nNumber).c_str());
    std::fflush(stdout);
    return;
  }
  const std::string prefix = Prefix(slot);
  if (event == EVENT_SUMMARY) {
    CRunSummary summary;
    summary.nBytes = static_cast<uint64_t>(JsonInteger(members, KEY_BYTES));
    summary.nRecords = static_cast<uint32_t>(JsonInteger(members, KEY_RECORDS));
    summary.nRequests = static_cast<uint32_t>(JsonInteger(members, KEY_REQUESTS));
    summary.nStart = static_cast<uint32_t>(JsonInteger(members, KEY_START));
    summary.nEnd = static_cast<uint32_t>(JsonInteger(members, KEY_END));
    summary.nCrc = static_cast<uint16_t>(JsonInteger(members, KEY_CRC));
    summary.nMs = static_cast<uint32_t>(JsonInteger(members, KEY_MS));
    summary.nResends = static_cast<uint32_t>(JsonInteger(members, KEY_RESENDS));
    // The reporter's own summary has no place for a board tag, so with several boards the same
    // figures go out as a tagged note.
    if (Several())
      m_reporter.Note(prefix + SummaryText(summary));
    else
      m_reporter.Summary(summary);
  } else if (event == EVENT_LOG) {
    slot.logged.push_back(JsonText(members, KEY_TEXT));
    m_reporter.Log(prefix + JsonText(members, KEY_TEXT));
  } else if (event == EVENT_NOTE) {
    m_reporter.Note(prefix + JsonText(members, KEY_TEXT));
  } else if (event == EVENT_PROGRESS) {
    CProgressFigures figures;
    figures.nLines = static_cast<int32_t>(JsonInteger(members, KEY_LINES));
    figures.nTotal = static_cast<int32_t>(JsonInteger(members, KEY_TOTAL));
    figures.nBytes = static_cast<uint64_t>(JsonInteger(members, KEY_BYTES));
    figures.nRate = static_cast<uint64_t>(JsonInteger(members, KEY_RATE));
    const auto now = std::chrono::steady_clock::now();
    // Elapsed time counts from the first progress event, not from the child's start, so the time
    // spent before programming is left out. The first event itself gives 0 ms.
    if (!slot.bProgressSeen) slot.firstProgress = now;
    slot.bProgressSeen = true;
    figures.nElapsedMs =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.firstProgress).count());
    if (!Several()) {
      // Without a snapshot the data size is passed as 0, and an unknown total of 0 does not count
      // as finished.
      m_reporter.Progress("program", figures, m_pSnapshot != nullptr ? m_pSnapshot->DataBytes() : 0,
                          figures.nTotal > 0 && figures.nLines >= figures.nTotal);
      return;
    }
    // Several boards share the output: a line at each quarter.
    const int quarter = figures.nTotal > 0 ? static_cast<int>(int64_t{figures.nLines} * 4 / figures.nTotal) : 0;
    // A quarter is shown once, and quarters jumped over are not made up for: going from 10 % to 60
    // % prints just "50 %". The fourth quarter is left out, as the summary and the result tell the
    // end.
    if (quarter > slot.nQuartersShown && quarter < 4) {
      slot.nQuartersShown = quarter;
      m_reporter.Note(prefix + "programming: " + std::to_string(quarter * 25) + " %");
    }
  }
}

void CProductionRun::TakeEnd(CBoardSlot& slot, const CChildExit& exit) {
  slot.bDone = true;
  slot.nDurationMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - slot.started).count());
  // The end is the child's last event, so a result line would have been taken by now. If there was
  // one, it stands, and the process status is ignored; what follows fills in an outcome for a
  // child that ended without it.
  if (slot.bResultSeen) return;
  if (exit.bExited) {
    slot.nExit = exit.nStatus;
    slot.strOutcome = OutcomeOfStatus(exit.nStatus);
    if (slot.strOutcome == "interrupted" && InterruptStatus() != 0) slot.nExit = InterruptStatus();
    slot.strMessage =
        "the loader for this board ended with status " + std::to_string(exit.nStatus) + " before it told the result";
  } else {
    // This is the shell's convention for a process ended by a signal: SIGTERM is 15 and gives 143.
    // It lets OutcomeOfStatus tell an interrupt from another signal.
    slot.nExit = 128 + exit.nStatus;
    slot.strOutcome = OutcomeOfStatus(slot.nExit);
    if (slot.strOutcome == "interrupted" && InterruptStatus() != 0) slot.nExit = InterruptStatus();
    slot.strMessage = slot.strOutcome == "interrupted"
                          ? "stopped by signal " + std::to_string(exit.nStatus) +
                                " before the run ended: the board's flash may hold a partial image"
                          : "the loader for this board was ended by signal " + std::to_string(exit.nStatus);
  }
}

bool CProductionRun::Done() const {
  // A run without boards counts as done at once.
  return std::all_of(m_slots.begin(), m_slots.end(), [](const CBoardSlot& slot) { return slot.bDone; });
}

void CProductionRun::Stop() {
  for (CBoardSlot& slot : m_slots) {
    if (slot.bDone || !slot.child) continue;
    // The first call asks the children to stop by themselves, and a further call kills those still
    // running. Slots are not closed here: each child's end event does that through TakeEnd, so the
    // loop has to go on until Done.
    if (m_bStopAsked)
      slot.child->Kill();
    else
      slot.child->Interrupt();
  }
  m_bStopAsked = true;
}

int CProductionRun::ExitStatus() const {
  // With several failures, the first in board order gives the status, not the first in time.
  // Summary picks its failure by the same rule, so the two agree.
  for (const CBoardSlot& slot : m_slots)
    if (slot.nExit != 0) return slot.nExit;
  return 0;
}

void CProductionRun::PrintTable() const {
  const bool failed = ExitStatus() != 0;
  const OutputMode mode = m_reporter.Mode();
  // JSON mode has given each board's result as an event already. Quiet mode prints a table only
  // for a failed run, and then on stderr.
  if (mode == OutputMode::JSON || (mode == OutputMode::QUIET && !failed)) return;
  FILE* out = mode == OutputMode::QUIET ? stderr : stdout;
  if (!Several()) {
    // One board: its log said the failure's sentence; what its loader says
    // beside the log (the reason, what to do) travels in its result, and is
    // said here as a run of one board says it.
    if (m_slots.empty() || m_slots[0].nExit == 0) return;
    const CBoardSlot& slot = m_slots[0];
    // Every line of it shown already (a log sentence, the link's own lines)?
    bool logged = true;
    std::string line;
    for (std::istringstream lines(slot.strMessage); std::getline(lines, line);)
      logged = logged && std::find(slot.logged.begin(), slot.logged.end(), line) != slot.logged.end();
    // One line that was not logged is enough to print the whole message. Quiet mode prints it in
    // any case. The "loader: " prefix marks the child's own words; a message made up by TakeEnd or
    // StartBoard goes without it.
    if (!slot.strMessage.empty() && (mode == OutputMode::QUIET || !logged))
      std::fprintf(stderr, "%s%s\n", slot.bResultSeen && !logged ? "loader: " : "", slot.strMessage.c_str());
    if (!slot.strDetail.empty()) std::fprintf(stderr, "%s\n", slot.strDetail.c_str());
    return;
  }
  // The table holds short cells only; what a failure says, and what to do
  // about it, follows below it, a line each.
  struct CRow {
    std::string board, link, result, crc, time;
  };
  std::vector<CRow> rows{{"board", "link", "result", "CRC", "time"}};
  for (const CBoardSlot& slot : m_slots) {
    char crc[16] = "-";
    // The CRC is the snapshot's, not a value reported by the board, so it is shown just for a
    // board whose verification succeeded; others keep the dash.
    if (slot.bVerified && m_pSnapshot != nullptr) std::snprintf(crc, sizeof crc, "0x%04X", m_pSnapshot->Crc());
    rows.push_back({BoardTag(slot.nNumber), slot.link.Label(), ResultWords(slot.strOutcome), crc,
                    FormatSeconds(slot.nDurationMs)});
  }
  size_t widths[5] = {};
  for (const CRow& row : rows) {
    const std::string* cells[5] = {&row.board, &row.link, &row.result, &row.crc, &row.time};
    // The header is the first row, so a column is at least as wide as its title.
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  std::fputc('\n', out);
  for (const CRow& row : rows) {
    std::string line;
    const std::string* cells[5] = {&row.board, &row.link, &row.result, &row.crc, &row.time};
    // Each cell is padded to its column's width plus two spaces: in a column 7 wide, "board" is
    // followed by 4. The loop after this takes the padding off the line's end.
    for (size_t i = 0; i < 5; ++i) line += *cells[i] + std::string(widths[i] - cells[i]->size() + 2, ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  }
  bool first = true;
  for (const CBoardSlot& slot : m_slots) {
    if (slot.nExit == 0 || (slot.strMessage.empty() && slot.strDetail.empty())) continue;
    if (first) std::fputc('\n', out);
    first = false;
    const std::string tag = BoardTag(slot.nNumber) + " ";
    // The first printed piece carries the tag, and later ones get spaces of the same width. The
    // indent is declared outside the loop over both texts, so the detail continues under the
    // message's tag. For "[2] " the text wraps at 100 - 4 = 96 columns.
    std::string indent = tag;
    for (const std::string& text : {slot.strMessage, slot.strDetail}) {
      std::string line;
      for (std::istringstream lines(text); std::getline(lines, line);) {
        for (const std::string& piece : Wrapped(line, TABLE_COLUMNS - tag.size())) {
          std::fprintf(out, "%s%s\n", indent.c_str(), piece.c_str());
          indent = std::string(tag.size(), ' ');
        }
      }
    }
  }
  size_t good = 0;
  for (const CBoardSlot& slot : m_slots) good += slot.Succeeded() ? 1 : 0;
  std::fprintf(out, "%zu of %zu boards succeeded\n", good, m_slots.size());
  std::fflush(out);
}

// Appends one record per board and returns an empty string when all were written, else the
// sentence that NoteReport takes as its error.
std::string CProductionRun::WriteReport(CReportFile& report, bool bHasFile) const {
  std::string firstError;
  size_t lost = 0;
  for (const CBoardSlot& slot : m_slots) {
    CBoardRunRecord record;
    record.start = slot.startedAt;
    record.szCommand = CommandName(m_options.command);
    record.nBoard = slot.nNumber;
    record.link = slot.link;
    record.strFile = bHasFile ? m_options.strFile : std::string();
    record.bHasCrc = bHasFile && m_pSnapshot != nullptr;
    record.nCrc = m_pSnapshot != nullptr ? m_pSnapshot->Crc() : 0;
    record.strOutcome = slot.strOutcome;
    record.nExit = slot.nExit;
    record.bVerified = slot.bVerified;
    record.strMessage = slot.strMessage;
    record.strStep = slot.strStep;
    record.strDetail = slot.strDetail;
    record.nDurationMs = slot.nDurationMs;
    std::string error;
    // A failed append does not end the loop, so the other boards can still get their lines. The
    // first error is the one quoted, and the count tells how many were lost.
    if (!report.Append(record, &error)) {
      ++lost;
      if (firstError.empty()) firstError = error;
    }
  }
  if (lost == 0) return "";
  const std::string what = "--report: " + std::to_string(lost) + " of " + std::to_string(m_slots.size()) +
                           (m_slots.size() == 1 ? " line" : " lines") + " not written: " + firstError;
  // In JSON mode nothing is printed here; the returned text can reach the reader through the
  // result event's report member.
  if (m_reporter.Mode() != OutputMode::JSON) std::fprintf(stderr, "loader: %s\n", what.c_str());
  return what;
}

int NoteReport(const CReportFile& report, const std::string& error, int status, CProductionSummary* summary) {
  // A run without an open report keeps its status and summary untouched.
  if (!report.IsOpen()) return status;
  summary->strReport = error.empty() ? "written" : error;
  if (error.empty()) return status;
  // The boards may be fine, but the record of them is not: a run whose
  // traceability is lost does not pass for a success.
  if (summary->nExit == 0) {
    summary->strOutcome = "report_lost";
    summary->nExit = EXIT_STATUS_USAGE;
    summary->strMessage = error;
  }
  // A failure of the boards outranks the lost report: its status stays, and the error is then
  // found just in strReport.
  return status == 0 ? EXIT_STATUS_USAGE : status;
}

CProductionSummary CProductionSummary::Of(Outcome outcome, const std::string& message) {
  CProductionSummary summary;
  summary.strOutcome = OutcomeName(outcome);
  summary.nExit = ExitStatusOf(outcome);
  summary.strMessage = message;
  return summary;
}

CProductionSummary CProductionRun::Summary() const {
  CProductionSummary summary;
  // The run counts as verified when every board is, so one unverified board turns it false; a run
  // without boards starts out false.
  summary.bVerified = !m_slots.empty();
  for (const CBoardSlot& slot : m_slots) {
    summary.bVerified = summary.bVerified && slot.bVerified;
    CJsonMembers counters;
    if (!slot.strLinkJson.empty() && ParseJsonObject(slot.strLinkJson, &counters)) {
      summary.bLinkOpened = true;
      // Counters are added up over all boards. This comes before the check for failures below, so
      // successful boards and later failures are counted too.
      for (size_t i = 0; i < std::size(LINK_COUNTER_KEYS); ++i)
        summary.link[i] += JsonInteger(counters, LINK_COUNTER_KEYS[i]);
    }
    if (slot.nExit == 0 || summary.nExit != 0) continue;
    // The first failure in the table: its own words, as a run of one board
    // gives them; each board's result event and report line has its own.
    summary.nExit = slot.nExit;
    summary.strOutcome = slot.strOutcome;
    summary.strMessage = slot.strMessage;
    summary.strStep = slot.strStep;
    summary.strDetail = slot.strDetail;
  }
  return summary;
}

void PrintResultEvent(CReporter& reporter, const CProductionSummary& summary) {
  if (reporter.Mode() != OutputMode::JSON) {
    // Text and quiet modes end with the exit status; this only wipes a
    // progress bar that a board's loader left behind when it was stopped.
    reporter.Result(CCommandResult{});
    return;
  }
  CJsonObject object;
  object.Add(KEY_EVENT, EVENT_RESULT)
      .Add(KEY_OUTCOME, summary.strOutcome)
      .Add(KEY_EXIT, summary.nExit)
      .AddBool(KEY_VERIFIED, summary.bVerified)
      .Add(KEY_MESSAGE, summary.strMessage)
      .Add(KEY_STEP, summary.strStep)
      .Add(KEY_DETAIL, summary.strDetail);
  if (!summary.strReport.empty()) object.Add(KEY_REPORT, summary.strReport);
  // The link object is left out when no board delivered counters, so its absence differs from
  // counters that are all zero.
  if (summary.bLinkOpened) {
    CJsonObject counters;
    for (size_t i = 0; i < std::size(LINK_COUNTER_KEYS); ++i) counters.Add(LINK_COUNTER_KEYS[i], summary.link[i]);
    object.AddObject(KEY_LINK, counters);
  }
  std::puts(object.Text().c_str());
  std::fflush(stdout);
}

// Gives each board a line with the same reason although none of them was started, so the report
// accounts for the whole set.
void WriteRefusedReport(const COptions& options, const std::vector<CBoardTarget>& boards, CReportFile& report,
                        const std::string& reason) {
  int number = 1;
  for (const CBoardTarget& board : boards) {
    CBoardRunRecord record;
    record.start = std::chrono::system_clock::now();
    record.szCommand = CommandName(options.command);
    record.nBoard = number++;
    record.link = board;
    record.strFile = options.strFile;
    record.strOutcome = OutcomeName(Outcome::FILE_REFUSED);
    record.nExit = EXIT_STATUS_FILE_REFUSED;
    record.strMessage = reason;
    std::string error;
    if (!report.Append(record, &error)) {
      std::fprintf(stderr, "loader: --report: %s\n", error.c_str());
      // Unlike WriteReport, this gives up at the first failed append, so one error is printed
      // rather than one per board.
      return;
    }
  }
}

int OpenRunReport(const COptions& options, CReporter& reporter, CReportFile& report) {
  std::string error;
  // 0 means that the run may go on: either no report was asked for, or it is open now. Otherwise
  // the caller gets the exit status, after the closing result event has been issued here.
  if (options.production.strReportPath.empty() || report.Open(options.production.strReportPath, &error)) return 0;
  reporter.Error("--report: " + error);
  PrintResultEvent(reporter, CProductionSummary::Of(Outcome::USAGE, "--report: " + error));
  return EXIT_STATUS_USAGE;
}
