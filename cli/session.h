#pragma once
#include <cstdint>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "platform/notify.h"
#include "protocol/loader_engine.h"

/// One request as the dialog's handlers send it: the command, its sends
/// (the first included) and the milliseconds between them.
struct CRequestBudget {
  uint8_t nCommand;
  uint16_t nRetries;
  uint16_t nTimeoutMs;
};

/// The dialog's request table; the command line sends exactly these.
constexpr CRequestBudget CONNECT_REQUEST{CMD_VERSION, 30, 200};
constexpr CRequestBudget ERASE_REQUEST{CMD_ERASE, 3, 5000};
constexpr CRequestBudget FULL_RUN_PROGRAM_REQUEST{CMD_PROGRAM, 3, 500};  ///< after the erase of a full run
constexpr CRequestBudget PROGRAM_ONLY_REQUEST{CMD_PROGRAM, 3, 5000};     ///< the single programming step
constexpr CRequestBudget VERIFY_REQUEST{CMD_VERIFY, 3, 5000};

/// Quiet time, beyond the request's interval, after which a request that
/// ended without a notification counts as unanswered.
constexpr uint32_t STALL_MARGIN_MS = 300;
/// How long the run-application frame may take to leave before the worker stops.
constexpr uint32_t RUN_APP_SEND_WAIT_MS = 1000;

/// The log sentences of the dialog that the command line prints.
constexpr const char* LOG_DEVICE_CONNECTED = "Device connected";
constexpr const char* LOG_FIRMWARE_VERSION = "Bootloader Firmware Version: %1!d!.%2!d!";
constexpr const char* LOG_DEVICE_DISCONNECTED = "Device disconnected";
constexpr const char* LOG_HEX_LOADED = "Hex file loaded successfully";
constexpr const char* LOG_HEX_FAILED = "Hex file loading failed";
constexpr const char* LOG_FLASH_ERASED = "Flash Erased";
constexpr const char* LOG_PROGRAMMING_COMPLETED = "Programming completed";
constexpr const char* LOG_VERIFY_OK = "Verification successfull";
constexpr const char* LOG_VERIFY_FAILED = "Verification failed";
constexpr const char* LOG_NO_RESPONSE = "No Response from the device. Operation failed";
/// The dialog writes it after a bare line feed, which only spaces its log pane.
constexpr const char* LOG_RUN_ISSUED = "Command issued to run application";

/// One connection to the board for the length of a command: opens the link,
/// runs the worker, sends requests and follows their notifications the way
/// the dialog's handlers do, and closes everything at the end.
///
/// Departures from the dialog, all for a program that must end on its own:
/// - A notification for another command than the one in progress is ignored
///   (the engine posts only for the request outstanding, so this is a guard).
/// - A reply with a code the board does not define ends the current request
///   without any notification; when nothing is outstanding and the worker has
///   been quiet for one interval plus STALL_MARGIN_MS, the run fails as
///   unanswered instead of waiting for ever.
class CBoardSession {
 public:
  CBoardSession(CLoaderEngine& engine, const COptions& options, CReporter& reporter);
  ~CBoardSession();  ///< End()
  CBoardSession(const CBoardSession&) = delete;
  CBoardSession& operator=(const CBoardSession&) = delete;

  /// Opens the link, starts the worker and reads the bootloader version:
  /// "Device connected", "Bootloader Firmware Version: X.Y".
  Outcome Connect();
  /// Sends erase, program or verify with `budget` and waits for the outcome,
  /// logging the dialog's sentence for it. A programming request runs the
  /// whole file (the engine chains the chunks). Verify: SUCCESS or
  /// VERIFICATION_FAILED by the board's CRC against the image's.
  Outcome Run(const CRequestBudget& budget);
  /// Sends the run-application request, waits until it went out (nothing
  /// answers it) and logs "Command issued to run application".
  void RunApplication();
  /// Stops the worker and closes the link; again is harmless.
  void End();
  /// What went wrong, for the JSON result; empty after success.
  const std::string& FailureMessage() const { return m_strFailure; }

 private:
  /// Sends `budget` and waits for its reply; SUCCESS with `*reply` filled in.
  Outcome Exchange(const CRequestBudget& budget, CNotification* reply);
  bool OpenLink();
  /// The dialog's sentences for a reply to `command`; the outcome it means.
  Outcome LogReply(uint8_t command, const CNotification& reply);
  Outcome Fail(Outcome outcome, const std::string& sentence);
  void ReportProgress(bool bFinal);
  /// `ms` times --timeout-scale, kept within 1..65535.
  uint16_t Scaled(uint16_t ms) const;

  CLoaderEngine& m_engine;
  const COptions& m_options;
  CReporter& m_reporter;
  CQueueNotifyTarget m_queue;
  bool m_bOpen = false;
  std::string m_strFailure;
  uint64_t m_nPhaseStartBytes = 0;
  uint32_t m_nPhaseStartTick = 0;
};
