#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/output/command_result.h"
#include "cli/output/frame_trace.h"
#include "cli/options/options.h"
#include "cli/output/reporter.h"
#include "ops/sequencer.h"
#include "platform/message_box.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"

/// One connection to the board for the length of a command: opens the link
/// (waiting for the board with --wait), starts the worker, runs a plan of
/// operations through the sequencer (the sentences, budgets and chaining the
/// dialog has), reports it, and closes everything at the end. An interrupt
/// (Ctrl-C, SIGTERM, SIGHUP) stops the run and says what the board holds.
///
/// Its methods are in three files: session.cpp (the run and what it
/// reports), session_open.cpp (opening the link, waiting for the board),
/// session_texts.cpp (what a failure or an interrupt says in detail).
///
/// Departures from the dialog, all for a program that must end on its own:
/// a request that ended without any notification (a reply whose code the
/// board does not define) counts as unanswered once the worker has been quiet
/// for an interval and a margin; and the removal of the USB device ends the
/// run with "Device disconnected".
class CBoardSession : private CRunObserver {
 public:
  /// `imageBytes`: data bytes of the loaded image (0 without one), for the
  /// progress and the summary of a full run.
  CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter, uint64_t imageBytes = 0);
  ~CBoardSession() override;  ///< stops the worker and closes the link
  CBoardSession(const CBoardSession&) = delete;
  CBoardSession& operator=(const CBoardSession&) = delete;

  /// The probe of a plan with a RESUME_PROBE step (see CSequencerOptions::pResume).
  void SetResumeProbe(CResumeProbe* probe) { m_pResume = probe; }
  /// Opens the link and runs `plan`, which starts with Operation::CONNECT.
  CCommandResult Run(const std::vector<Operation>& plan);
  /// The bootloader version the board gave, once it answered.
  std::optional<std::pair<int, int>> BoardVersion() const { return m_version; }

 private:
  /// What the links said while one was being opened.
  struct CLinkMessages {
    std::vector<CMessageBoxRequest> requests;
    std::string Text() const;  ///< every message, with its detail, a line each
  };

  /// Opens the link, waiting for the device with --wait. False with
  /// m_result set when it could not be opened or the wait was interrupted.
  bool Open();
  /// One try at opening the link; what the link says is kept in `messages`.
  bool TryOpen(CLinkMessages* messages);
  /// The device is there, whether or not it could be opened yet.
  bool DevicePresent() const;
  /// Ends an Open that failed: says what the link said and what to do.
  void OpenFailed(const CLinkMessages& messages, const std::string& extra);
  /// --wait: connects again and again until the board answers. False with
  /// m_result set when the time ran out or the wait was interrupted.
  bool WaitForAnswer();
  void SayWaiting();
  /// The plan on the sequencer, to its end or an interrupt.
  void RunPlan(const std::vector<Operation>& plan);
  void End();
  /// Fills in the message, detail and step of a failed or interrupted run.
  void Fail(Outcome outcome, const std::string& message, const std::string& detail, const std::string& step);
  bool Interrupted() const;
  uint32_t WaitLeftMs() const;  ///< --wait: what is left of it (UINT32_MAX without end)

  std::string NoResponseDetail(const CStepReport& report) const;
  std::string InterruptedText(Operation step) const;
  /// How to go on after a programming step was cut off: "; run 'loader program --resume FILE' to go on".
  std::string GoOnText() const;
  /// The programming goes on behind what the board held (no erase so far).
  bool Resumed() const;
  void ReportSummary();

  void OnLog(const std::string& sentence, LogKind kind) override;
  void OnStepStarted(Operation op) override;
  void OnStepEnded(const CStepReport& report) override;
  void OnProgress(const CProgressFigures& figures, bool bFinal) override;

  CLoaderEngine& m_engine;
  const COptions& m_options;
  CReporter& m_reporter;
  uint64_t m_nImageBytes;
  CQueueNotifyTarget m_queue;
  std::unique_ptr<CFrameTrace> m_pTrace;
  bool m_bOpen = false;
  bool m_bSaidWaiting = false;
  uint32_t m_nWaitStartTick = 0;
  std::string m_strHidNotice;  ///< said once: several boards matched

  std::vector<Operation> m_plan;
  CCommandResult m_result;
  std::optional<std::pair<int, int>> m_version;
  std::string m_strFailureSentence;            ///< the log sentence of the failure
  CLinkStatistics m_stepStartStatistics;       ///< where the step under way began
  CLinkStatistics m_endedStepStartStatistics;  ///< where the step that ended last began
  uint32_t m_nStepStartTick = 0;
  CLinkStatistics m_runStartStatistics;
  uint32_t m_nFullRunStartTick = 0;  ///< when the erase of a full run began
  uint32_t m_nFullRunEndTick = 0;    ///< when its verify answered
  uint32_t m_nProgramRequests = 0;   ///< requests of the programming step
  CStepReport m_lastReport;
  CResumeProbe* m_pResume = nullptr;
  bool m_bErased = false;      ///< a full run's erase step began
  bool m_bProgrammed = false;  ///< a programming step began
};
