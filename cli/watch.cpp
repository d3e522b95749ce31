/*
 * Programs the boards once at the start and again after each settled change of the file, until a
 * stop event ends the loop. One thread only waits on the file and posts events to the queue that
 * also carries the stop and the run's own events; a single loop takes them, so the loop's state
 * needs no lock. Each pass handles at most one event, then either deals with a finished run or
 * starts a due one. A run borrows the snapshot, so the two are created and released in a fixed
 * order.
 */
#include "cli/watch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/gang.h"
#include "cli/json_writer.h"
#include "cli/report_file.h"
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
    // The flag is set before the wake: a thread woken first could find it still false and begin
    // another long wait, which the join would sit through. The join comes before the members the
    // thread uses are destroyed.
    m_bStop = true;
    m_watch.Wake();
    if (m_thread.joinable()) m_thread.join();
  }
  bool Start(const std::string& path, std::string* error) {
    // On failure no thread exists, which is why the destructor asks joinable() first.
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
    object.Add("event", "watch").Add("state", state).Add("file", m_strFile);
    if (!message.empty()) object.Add("message", message);
    std::puts(object.Text().c_str());
    std::fflush(stdout);
  }

 private:
  CReporter& m_reporter;
  std::string m_strFile;
};

// Milliseconds until `when`, held between 0 and IDLE_WAIT_MS: 250 left gives 250, 5000 left gives
// 1000, a moment already past gives 0. A capped wait does no harm, since the loop comes round and
// works it out again.
uint32_t MsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, IDLE_WAIT_MS));
}

}  // namespace

int RunWatch(const COptions& options, CReporter& reporter, CParentQueue& queue) {
  const std::string& file = options.strFile;
  CWatchVoice voice(reporter, file);
  CReportFile report;
  std::string error;
  if (!options.production.strReportPath.empty() && !report.Open(options.production.strReportPath, &error)) {
    reporter.Error("--report: " + error);
    PrintResultEvent(reporter, CGangSummary::Of(Outcome::USAGE, "--report: " + error));
    return EXIT_STATUS_USAGE;
  }
  CFileWatcher watcher(queue);
  if (!watcher.Start(file, &error)) {
    reporter.Error(error);
    PrintResultEvent(reporter, CGangSummary::Of(Outcome::FILE_REFUSED, error));
    return EXIT_STATUS_FILE_REFUSED;
  }

  // The first run starts at once, as if the file had just settled.
  bool changePending = true;
  Clock::time_point settleAt = Clock::now();
  std::unique_ptr<CImageSnapshot> snapshot;
  std::unique_ptr<CGangRun> run;
  bool retryDue = false;  ///< boards that were not there are tried again at retryAt
  Clock::time_point retryAt;
  bool waitingSaid = false;
  bool stopping = false;
  CGangSummary last;
  int runs = 0;

  // Closes a finished run. Everything read from the run comes before its reset, and the run goes
  // before the snapshot because it holds a bare pointer to it. `last` outlives both, to give the
  // exit status of a later stop.
  const auto finishRun = [&]() {
    if (report.IsOpen()) run->WriteReport(report, true);
    last = run->Summary();
    PrintResultEvent(reporter, last);
    run->PrintTable();
    run.reset();
    snapshot.reset();
    retryDue = false;
    waitingSaid = false;
  };

  for (;;) {
    uint32_t wait = IDLE_WAIT_MS;
    if (!run && changePending) {
      wait = MsUntil(settleAt);
    } else if (run && retryDue) {
      wait = MsUntil(retryAt);
    }
    CParentEvent event;
    if (queue.Wait(&event, wait)) {
      switch (event.kind) {
        // With no run the loop ends at once with the last run's status. Otherwise the first stop
        // interrupts, a second one kills, and the loop goes on until the run is done.
        case CParentEvent::Kind::STOP:
          if (!run) {
            voice.Say("stopped", "stopped watching " + file);
            return last.nExit;
          }
          // During a run the stop goes to the boards' loaders first.
          if (!stopping)
            run->Interrupt();
          else
            run->Kill();
          stopping = true;
          break;
        case CParentEvent::Kind::FILE_CHANGED:
          changePending = true;
          // Every change moves the moment forward, so a file written in several pieces starts one
          // run, counted from the last piece.
          settleAt = Clock::now() + std::chrono::milliseconds(WATCH_SETTLE_MS);
          break;
        default:
          if (run) run->Take(event);
          break;
      }
    }

    if (run && run->Done()) {
      bool absent = false;
      for (size_t i = 0; i < run->Count(); ++i) absent = absent || run->Slot(i).BoardAbsent();
      // Absent boards keep the run open for another try, but a stop or a newer file ends it:
      // retrying would program the old snapshot.
      if (stopping || !absent || changePending) {
        finishRun();
        if (stopping) return last.nExit;
        if (!changePending)
          voice.Say("waiting", "watching " + file + ": it is programmed again when it changes (Ctrl-C to stop)");
        continue;
      }
      // A board that was unplugged or not yet in its bootloader: try it again
      // until it answers or the file changes.
      if (!retryDue) {
        if (!waitingSaid) {
          std::string which;
          for (size_t i = 0; i < run->Count(); ++i)
            if (run->Slot(i).BoardAbsent()) which += (which.empty() ? "" : ", ") + run->Slot(i).link.Label();
          voice.Say("waiting_for_board", "waiting for the board on " + which + " (Ctrl-C to stop)");
          waitingSaid = true;
        }
        // The first pass only sets the time; a later pass, once it is reached, restarts the absent
        // boards and leaves the others alone.
        retryDue = true;
        retryAt = Clock::now() + std::chrono::milliseconds(WATCH_BOARD_RETRY_MS);
      } else if (Clock::now() >= retryAt) {
        retryDue = false;
        // A board that comes back may come back as another node.
        const std::vector<CBoardLink> boards = ResolveBoards(options);
        for (size_t i = 0; i < run->Count(); ++i) {
          if (!run->Slot(i).BoardAbsent()) continue;
          // Links are matched by position, so they are replaced only when the new list is as long
          // as the run's; otherwise the old link is tried again.
          if (boards.size() == run->Count()) run->SetLink(i, boards[i]);
          run->StartBoard(i, true);
        }
      }
      continue;
    }

    if (run || !changePending || Clock::now() < settleAt) continue;
    // Cleared before the file is read, so a refused or incomplete file is not read again until
    // another change is posted.
    changePending = false;
    snapshot = std::make_unique<CImageSnapshot>();
    if (!snapshot->Take(file, &error)) {
      snapshot.reset();
      voice.Say("refused", "the file was refused: " + error + "; the board is left as it is until the file changes",
                error);
      continue;
    }
    if (!snapshot->HasEndRecord()) {
      snapshot.reset();
      voice.Say("incomplete", file + " has no end-of-file record yet: waiting for the rest of it");
      continue;
    }
    const std::vector<CBoardLink> boards = ResolveBoards(options);
    if (boards.empty()) {
      // --all and no device yet: look again shortly.
      if (!waitingSaid) voice.Say("waiting_for_board", MissingDeviceMessage(options) + " (waiting; Ctrl-C to stop)");
      waitingSaid = true;
      snapshot.reset();
      // Nothing about the file changed, so the request is put back by hand; without it the loop
      // would wait for a new change even after a device appears.
      changePending = true;
      settleAt = Clock::now() + std::chrono::milliseconds(WATCH_BOARD_RETRY_MS);
      continue;
    }
    if (runs++ > 0) voice.Say("changed", file + " changed: programming it again");
    waitingSaid = false;
    run = std::make_unique<CGangRun>(options, reporter, queue, snapshot.get(), boards);
    run->Start();
  }
}
