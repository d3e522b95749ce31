#pragma once
// The sequencer: runs one or more operations in a row on the engine, decides
// what follows each reply, writes the operations' log sentences and tells a
// front end what happened through a small observer. The dialog runs each of
// its buttons through it; the command line and the production features run
// whole sequences (connect, erase, program, verify, start).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/operations.h"

class CLoaderEngine;
class CQueueNotifyTarget;
class CResumeProbe;
struct CNotification;

/// How a log sentence stands in a run.
enum class LogKind {
  STEP,       ///< a step went as it should
  CONNECTED,  ///< the first sentence of a connection (the dialog clears its log before it)
  FAILURE,    ///< the failure that ends a run
};

/// How a step ended.
enum class StepResult {
  DONE,          ///< the board answered; a verify with the image's CRC
  REFUSED,       ///< a verify whose CRC differs from the image's
  NO_RESPONSE,   ///< its sends ran out; or, giving up on quiet, it ended unanswered
  NOT_SENT,      ///< nothing could be built for it (no file, no record)
  DISCONNECTED,  ///< the board's USB device went away (blocking runs)
};

/// One step that has ended.
struct CStepReport {
  Operation op = Operation::CONNECT;
  StepResult result = StepResult::DONE;
  bool bLast = true;        ///< no step of the run follows it
  int nMajor = 0;           ///< version replies: the bootloader's version,
  int nMinor = 0;           ///< each byte taken as signed
  uint16_t nBoardCrc = 0;   ///< verify replies: the board's CRC
  uint16_t nImageCrc = 0;   ///< and the image's (a check that found a piece
                            ///< of the window differing: that piece's two)
  uint32_t nStartTick = 0;  ///< TickCountMs() when its request was armed
  /// A check step that found the image on the board: the steps that would
  /// have erased, programmed and verified it were left out of the run.
  bool bImagePresent = false;
  /// A refused verify of a resumed run: the full run follows it.
  bool bRetried = false;
  /// A check step: the verify requests it took.
  uint32_t nCheckVerifies = 0;
};

/// Figures of a programming step in progress.
struct CProgressFigures {
  int32_t nLines = 0;       ///< records handed out (the engine's progress position)
  int32_t nTotal = 0;       ///< records of the file (its range)
  uint64_t nBytes = 0;      ///< frame bytes sent in this step
  uint64_t nRate = 0;       ///< bytes per second over the step so far
  uint32_t nElapsedMs = 0;  ///< time since the step began
};

/// What a front end hears of a run, always on the thread that drives the sequencer.
class CRunObserver {
 public:
  virtual ~CRunObserver() = default;
  /// One sentence for the log, in order.
  virtual void OnLog(const std::string& sentence, LogKind kind) = 0;
  /// A step's request was armed.
  virtual void OnStepStarted(Operation /*op*/) {}
  /// A step ended (after its sentences). With bLast the run is over.
  virtual void OnStepEnded(const CStepReport& report) = 0;
  /// A programming step is under way (from Poll, a few times a second).
  virtual void OnProgress(const CProgressFigures& /*figures*/, bool /*bFinal*/) {}
};

/// The interval between the sends of `operation` with `scale` applied (see
/// CSequencerOptions::dIntervalScale): 1 to 65,535 ms.
uint16_t ScaledInterval(const COperation& operation, double scale);

/// How a sequencer runs its steps.
struct CSequencerOptions {
  /// Every interval is multiplied by this (a slow board); the run-application
  /// request always has its fixed single send.
  double dIntervalScale = 1.0;
  /// A request that ended without any notification (a reply with a code the
  /// board does not define) counts as unanswered once the worker has been
  /// quiet for an interval and QUIET_MARGIN_MS (ops/operations.def). The
  /// dialog waits instead.
  bool bGiveUpWhenQuiet = false;
  /// A plan with a RESUME_PROBE step asks the board with this probe, whose
  /// records are taken already (Unsound() empty). The step leaves out the
  /// erase (and, when the board holds the whole image, the programming)
  /// that follow it, or, when the board holds something else, lets the full
  /// run go on (a plan without an erase, as `write`'s, then ends). A resumed
  /// run whose final verify fails goes on with the full run.
  CResumeProbe* pResume = nullptr;
};

class CSequencer {
 public:
  /// How long a blocking run waits for the run-application frame to leave.
  static constexpr uint32_t RUN_APP_SEND_WAIT_MS = 1000;

  CSequencer(CLoaderEngine& engine, CRunObserver& observer, CSequencerOptions options = {});

  /// Starts the steps of `plan` in order, forgetting any run in progress.
  /// A CHECK step whose CRCs agree drops the erase, program and verify steps
  /// that follow it; the others (a start) still run.
  /// False when its first request could not be built: then nothing was
  /// armed, nothing is logged and nothing follows.
  bool Start(std::vector<Operation> plan);
  bool Start(Operation op) { return Start(std::vector<Operation>{op}); }
  /// Hands over a notification of the engine. One that belongs to no step
  /// under way is ignored; unless `unstarted` is given and has its command,
  /// in which case it is taken as the answer to that operation as a run of
  /// its own (for a front end that acts on whatever the engine posts).
  void Handle(const CNotification& notification, std::optional<Operation> unstarted = std::nullopt);
  /// Lets time pass: ends a run-application step once its frame has gone
  /// out, gives up on a quiet request when asked to, and reports progress.
  void Poll();
  /// Forgets the run in progress; nothing more is reported of it.
  void Cancel();
  bool IsRunning() const { return m_nStep < m_plan.size(); }
  /// The step under way; meaningful while IsRunning().
  Operation Current() const { return m_plan[m_nStep]; }

  /// For front ends without an event loop: runs until the run is over,
  /// waiting for the engine's notifications on `queue` (the target given to
  /// StartWorker). The removal of the board's USB device ends it
  /// (DISCONNECTED, "Device disconnected"). The result of the last step.
  /// `carryOn`, when given, is called after every wait (at least every
  /// 100 ms); once it returns false the loop ends at once with the step still
  /// under way (IsRunning() and Current() tell which), e.g. on Ctrl-C.
  StepResult RunToEnd(CQueueNotifyTarget& queue, const std::function<bool()>& carryOn = {});

 private:
  /// Arms the current step; false when nothing could be built.
  bool BeginStep();
  /// Reports the current step's end and goes on with the next, if any.
  void EndStep(CStepReport report);
  /// Takes a reply of a CHECK step. The image counts as there only when the
  /// board's CRC agrees over the image's range, then over pieces of it (at
  /// least 16) and over the rest of the flash window in pieces of up to
  /// 64 KiB that must read erased (one verify request each): one CRC-16 alone lets 1 in 65,536 other images pass, and
  /// says nothing of old data outside the range. Asks for the next piece, or
  /// ends the step: the run goes on either way, without its writing steps
  /// when the image is there.
  void EndCheck(CStepReport report);
  /// Takes the board's CRC in `report` for the RESUME_PROBE step: arms the
  /// next verify, or ends the step on what the probe found.
  void TakeProbeReply(CStepReport report);
  /// Arms the probe's next verify; false when nothing could be built.
  bool BeginProbeVerify();
  /// A verify of a resumed run was refused: the full run follows.
  void FallBack(CStepReport report);
  /// Removes the steps after the current one that send `command`.
  void DropLaterSteps(uint8_t command);
  void Log(const char* sentence, LogKind kind);
  uint16_t Interval(const COperation& operation) const;
  void ReportProgress(bool bFinal);

  CLoaderEngine& m_engine;
  CRunObserver& m_observer;
  CSequencerOptions m_options;
  std::vector<Operation> m_plan;
  size_t m_nStep = 0;     ///< index into m_plan of the step under way
  uint64_t m_nRunId = 0;  ///< counts Start and Cancel, so that EndStep notices a run replaced by its observer
  uint32_t m_nStepStartTick = 0;
  uint64_t m_nStepStartBytes = 0;
  uint32_t m_nSendsSeen = 0;  ///< sends counted when the quiet check last saw activity
  uint32_t m_nLastActivityTick = 0;
  uint32_t m_nLastProgressTick = 0;
  StepResult m_lastResult = StepResult::DONE;
  bool m_bPlanErases = false;  ///< the plan as started holds a full run's erase
  bool m_bResumed = false;     ///< the probe left out the erase: a refused verify falls back
  /// A check step: the pieces of the flash window asked about so far (0:
  /// the image's range is being asked), and the CRC the current piece must have.
  uint32_t m_nCheckPiece = 0;
  uint16_t m_nPieceCrc = 0;
  /// Their start and length.
  std::vector<std::pair<uint32_t, uint32_t>> m_checkPieces;
};
