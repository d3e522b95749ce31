#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "ops/sequencer.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"

/// One connection to the board for the length of a command: opens the link,
/// starts the worker, runs a plan of operations through the sequencer (the
/// sentences, budgets and chaining the dialog has), reports it, and closes
/// everything at the end.
///
/// Departures from the dialog, both for a program that must end on its own:
/// a request that ended without any notification (a reply whose code the
/// board does not define) counts as unanswered once the worker has been quiet
/// for an interval and a margin; and the removal of the USB device ends the
/// run with "Device disconnected".
class CBoardSession : private CRunObserver {
 public:
  CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter);
  ~CBoardSession() override;  ///< stops the worker and closes the link
  CBoardSession(const CBoardSession&) = delete;
  CBoardSession& operator=(const CBoardSession&) = delete;

  /// Opens the link and runs `plan`, which starts with Operation::CONNECT.
  Outcome Run(const std::vector<Operation>& plan);
  /// What went wrong, for the JSON result; empty after success.
  const std::string& FailureMessage() const { return m_strFailure; }
  /// A verify step of this run found the board's CRC equal to the image's.
  bool Verified() const { return m_bVerified; }

 private:
  bool OpenLink();
  void End();

  void OnLog(const std::string& sentence, LogKind kind) override;
  void OnStepEnded(const CStepReport& report) override;
  void OnProgress(const CProgressFigures& figures, bool bFinal) override;

  CLoaderEngine& m_engine;
  const COptions& m_options;
  CReporter& m_reporter;
  CQueueNotifyTarget m_queue;
  bool m_bOpen = false;
  bool m_bVerified = false;
  std::string m_strFailure;
};
