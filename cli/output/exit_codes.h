#pragma once
// How a run of the command line ends: the outcome (what the JSON result
// names) and the exit status it maps to.

/// Exit statuses of `loader`; each stands for one cause.
enum ExitStatus : int {
  EXIT_STATUS_SUCCESS = 0,
  EXIT_STATUS_VERIFY_FAILED = 1,  ///< "Verification failed"
  EXIT_STATUS_USAGE = 2,          ///< bad command line, environment or config file
  EXIT_STATUS_LINK = 3,           ///< the link could not be opened, or the device was removed
  EXIT_STATUS_FILE_REFUSED = 4,   ///< the firmware file was refused
  EXIT_STATUS_NO_RESPONSE = 5,    ///< the board did not answer
  EXIT_STATUS_FINDINGS = 6,       ///< doctor found something to fix
  /// Stopped by SIGINT; SIGTERM and SIGHUP give 143 and 129 (128 + the
  /// signal, as a shell reports it), which the interrupt itself tells.
  EXIT_STATUS_INTERRUPTED = 130,
};

/// The outcome of a run. Two outcomes share status 3: a link that never
/// opened and a device that went away during the run.
enum class Outcome {
  SUCCESS,
  VERIFICATION_FAILED,
  USAGE,
  LINK_ERROR,
  DISCONNECTED,
  FILE_REFUSED,
  NO_RESPONSE,
  INTERRUPTED,
  DOCTOR_FINDINGS,
};

/// The exit status of `outcome`; an interrupted run ends with the status of
/// what interrupted it instead (see InterruptExitStatus).
constexpr int ExitStatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::SUCCESS:
      return EXIT_STATUS_SUCCESS;
    case Outcome::VERIFICATION_FAILED:
      return EXIT_STATUS_VERIFY_FAILED;
    case Outcome::USAGE:
      return EXIT_STATUS_USAGE;
    case Outcome::LINK_ERROR:
      return EXIT_STATUS_LINK;
    case Outcome::DISCONNECTED:
      return EXIT_STATUS_LINK;
    case Outcome::FILE_REFUSED:
      return EXIT_STATUS_FILE_REFUSED;
    case Outcome::NO_RESPONSE:
      return EXIT_STATUS_NO_RESPONSE;
    case Outcome::INTERRUPTED:
      return EXIT_STATUS_INTERRUPTED;
    case Outcome::DOCTOR_FINDINGS:
      return EXIT_STATUS_FINDINGS;
  }
  return EXIT_STATUS_USAGE;
}

/// The name of `outcome` in the JSON result object (kept stable for scripts).
constexpr const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::SUCCESS:
      return "success";
    case Outcome::VERIFICATION_FAILED:
      return "verification_failed";
    case Outcome::USAGE:
      return "usage";
    case Outcome::LINK_ERROR:
      return "link_error";
    case Outcome::DISCONNECTED:
      return "disconnected";
    case Outcome::FILE_REFUSED:
      return "file_refused";
    case Outcome::NO_RESPONSE:
      return "no_response";
    case Outcome::INTERRUPTED:
      return "interrupted";
    case Outcome::DOCTOR_FINDINGS:
      return "doctor_findings";
  }
  return "usage";
}
