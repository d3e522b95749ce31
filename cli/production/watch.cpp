#include "cli/production/watch.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "cli/production/board_list.h"
#include "cli/production/board_run.h"
#include "cli/production/image_snapshot.h"
#include "cli/output/event_schema.h"
#include "cli/output/json_writer.h"
#include "cli/production/report_file.h"
#include "cli/interrupts.h"
#include "platform/console.h"
#include "platform/file_path.h"
#include "platform/file_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The longest wait of the loop when nothing is due.
constexpr uint32_t IDLE_WAIT_MS = 1000;
/// The watching thread's own wait; it is woken to end sooner.
constexpr uint32_t WATCHER_WAIT_MS = 60000;

/// Follows the file on a thread of its own and posts each change.
class CFileWatcher {
 public:
  explicit CFileWatcher(CParentQueue& queue) : m_queue(queue) {}
  ~CFileWatcher() {
    m_bStop = true;
    m_watch.Wake();
    if (m_thread.joinable()) m_thread.join();
  }
  bool Start(const std::string& path, std::string* error) {
    if (!m_watch.Start(path, error)) return false;
    m_thread = std::thread([this] {
      while (!m_bStop) {
        if (!m_watch.WaitForChange(WATCHER_WAIT_MS)) continue;
        CParentEvent event;
        event.kind = CParentEvent::Kind::FILE_CHANGED;
        m_queue.Post(std::move(event));
      }
    });
    return true;
  }

 private:
  CParentQueue& m_queue;
  CFileWatch m_watch;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

/// The watch's own lines: a note in text mode, a "watch" event in JSON mode.
class CWatchVoice {
 public:
  CWatchVoice(CReporter& reporter, const std::string& file) : m_reporter(reporter), m_strFile(file) {}
  void Say(const char* state, const std::string& text, const std::string& message = {}) {
    if (m_reporter.Mode() != OutputMode::JSON) {
      m_reporter.Note(text);
      return;
    }
    CJsonObject object;
    object.Add(KEY_EVENT, EVENT_WATCH).Add("state", state).Add("file", m_strFile);
    if (!message.empty()) object.Add("message", message);
    std::puts(object.Text().c_str());
    std::fflush(stdout);
  }

 private:
  CReporter& m_reporter;
  std::string m_strFile;
};

uint32_t MsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, IDLE_WAIT_MS));
}

/// The refusal `error` of `path` is of its last line, which has no line end
/// yet: the file is being written and was taken in the middle of a line.
bool CutMidLine(const std::string& path, const std::string& error) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() == '\n' || text.back() == '\r') return false;
  size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  const std::string lastLine = "line " + std::to_string(lines) + ": ";
  return error.find(lastLine) != std::string::npos;
}

/// The watch's state between events: the run under way, the change that
/// waits to settle, the boards that are tried again.
class CWatchLoop {
 public:
  CWatchLoop(const COptions& options, CReporter& reporter, CParentQueue& queue)
      : m_options(options),
        m_reporter(reporter),
        m_queue(queue),
        m_strFile(options.strFile),
        m_voice(reporter, options.strFile) {}

  /// Runs until stopped; the status of a stopped run (130, 143 or 129).
  int Run() {
    if (const int status = OpenRunReport(m_options, m_reporter, m_report); status != 0) return status;
    std::string error;
    CFileWatcher watcher(m_queue);
    if (!watcher.Start(m_strFile, &error)) {
      m_reporter.Error(error);
      PrintResultEvent(m_reporter, CProductionSummary::Of(Outcome::FILE_REFUSED, error));
      return EXIT_STATUS_FILE_REFUSED;
    }
    for (;;) {
      CParentEvent event;
      if (m_queue.Wait(&event, NextWait()) && !Take(event)) return Stopped();
      if (m_run && m_run->Done()) {
        if (!AfterRun()) return Stopped();
        continue;
      }
      if (!m_run && m_bChangePending && Clock::now() >= m_settleAt) StartRun();
    }
  }

 private:
  uint32_t NextWait() const {
    if (!m_run && m_bChangePending) return MsUntil(m_settleAt);
    if (m_run && m_bRetryDue) return MsUntil(m_retryAt);
    return IDLE_WAIT_MS;
  }

  /// False when the watch ends (stopped with no run under way).
  bool Take(const CParentEvent& event) {
    switch (event.kind) {
      case CParentEvent::Kind::STOP:
        if (!m_run) return false;
        // During a run the stop goes to the boards' loaders first.
        m_run->Stop();
        break;
      case CParentEvent::Kind::FILE_CHANGED:
        m_bChangePending = true;
        m_settleAt = Clock::now() + std::chrono::milliseconds(WATCH_SETTLE_MS);
        break;
      default:
        if (m_run) m_run->Take(event);
        break;
    }
    return true;
  }

  /// The watch was stopped: said on a line of its own (not after the "^C"
  /// a terminal shows); the status of a stopped run.
  int Stopped() {
    if (m_reporter.Mode() == OutputMode::TEXT && TerminalColumns(stderr) > 0) std::fputc('\n', stderr);
    m_voice.Say("stopped", "stopped watching " + m_strFile);
    return InterruptStatus() != 0 ? InterruptStatus() : EXIT_STATUS_INTERRUPTED;
  }

  /// A run has ended: report it, or try its absent boards again. False when
  /// the watch ends (it was stopped).
  bool AfterRun() {
    bool absent = false;
    for (size_t i = 0; i < m_run->Count(); ++i) absent = absent || m_run->Slot(i).BoardAbsent();
    if (m_run->StopAsked() || !absent || m_bChangePending) {
      const bool stopped = m_run->StopAsked();
      FinishRun();
      if (stopped) return false;
      if (!m_bChangePending)
        m_voice.Say("waiting", "watching " + m_strFile + ": it is programmed again when it changes (Ctrl-C to stop)");
      return true;
    }
    // A board that was unplugged or not yet in its bootloader: try it again
    // until it answers or the file changes.
    if (!m_bRetryDue) {
      if (!m_bWaitingSaid) {
        std::string which;
        for (size_t i = 0; i < m_run->Count(); ++i)
          if (m_run->Slot(i).BoardAbsent()) which += (which.empty() ? "" : ", ") + m_run->Slot(i).link.Label();
        m_voice.Say("waiting_for_board", "waiting for the board on " + which + " (Ctrl-C to stop)");
        m_bWaitingSaid = true;
      }
      m_bRetryDue = true;
      m_retryAt = Clock::now() + std::chrono::milliseconds(WATCH_BOARD_RETRY_MS);
    } else if (Clock::now() >= m_retryAt) {
      m_bRetryDue = false;
      // A board that comes back may come back as another node: it is
      // followed by what stays the same (its serial number, else its node),
      // never by its place in the list of devices.
      const std::vector<CBoardTarget> boards = ResolveBoards(m_options);
      for (size_t i = 0; i < m_run->Count(); ++i) {
        if (!m_run->Slot(i).BoardAbsent()) continue;
        const std::string identity = m_run->Slot(i).link.Identity();
        for (const CBoardTarget& board : boards)
          if (board.Identity() == identity) m_run->SetLink(i, board);
        m_run->StartBoard(i, true);
      }
    }
    return true;
  }

  void FinishRun() {
    const std::string reportError = m_report.IsOpen() ? m_run->WriteReport(m_report, true) : std::string();
    m_last = m_run->Summary();
    NoteReport(m_report, reportError, m_run->ExitStatus(), &m_last);
    PrintResultEvent(m_reporter, m_last);
    m_run->PrintTable();
    m_run.reset();
    m_snapshot.reset();
    m_bRetryDue = false;
    m_bWaitingSaid = false;
  }

  /// The file has settled: take it as it is now and program the boards.
  void StartRun() {
    m_bChangePending = false;
    std::string error;
    m_snapshot = std::make_unique<CImageSnapshot>();
    if (!m_snapshot->Take(m_strFile, &error)) {
      m_snapshot.reset();
      if (CutMidLine(m_strFile, error)) {
        // A writer that paused inside a line: the same as one that paused at a line end.
        m_voice.Say("incomplete", m_strFile + " has no end-of-file record yet: waiting for the rest of it");
        return;
      }
      m_voice.Say("refused", "the file was refused: " + error + "; the board is left as it is until the file changes",
                  error);
      return;
    }
    if (!m_snapshot->HasEndRecord()) {
      m_snapshot.reset();
      m_voice.Say("incomplete", m_strFile + " has no end-of-file record yet: waiting for the rest of it");
      return;
    }
    const std::vector<CBoardTarget> boards = ResolveBoards(m_options);
    if (boards.empty()) {
      // --all and no device yet: look again shortly.
      if (!m_bWaitingSaid)
        m_voice.Say("waiting_for_board", MissingDeviceMessage(m_options) + " (waiting; Ctrl-C to stop)");
      m_bWaitingSaid = true;
      m_snapshot.reset();
      m_bChangePending = true;
      m_settleAt = Clock::now() + std::chrono::milliseconds(WATCH_BOARD_RETRY_MS);
      return;
    }
    if (m_nRuns++ > 0) m_voice.Say("changed", m_strFile + " changed: programming it again");
    m_bWaitingSaid = false;
    m_run = std::make_unique<CProductionRun>(m_options, m_reporter, m_queue, m_snapshot.get(), boards);
    m_run->Start();
  }

  const COptions& m_options;
  CReporter& m_reporter;
  CParentQueue& m_queue;
  CReportFile m_report;
  const std::string m_strFile;
  CWatchVoice m_voice;
  // The first run starts at once, as if the file had just settled.
  bool m_bChangePending = true;
  Clock::time_point m_settleAt = Clock::now();
  std::unique_ptr<CImageSnapshot> m_snapshot;
  std::unique_ptr<CProductionRun> m_run;
  bool m_bRetryDue = false;  ///< boards that were not there are tried again at m_retryAt
  Clock::time_point m_retryAt;
  bool m_bWaitingSaid = false;
  CProductionSummary m_last;
  int m_nRuns = 0;
};

}  // namespace

int RunWatch(const COptions& options, CReporter& reporter, CParentQueue& queue) {
  return CWatchLoop(options, reporter, queue).Run();
}
