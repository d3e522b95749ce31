/*
 * Hands each finding to the reporter in order, then turns the number of failed ones into the
 * outcome and its message.
 */
#include "cli/board/doctor.h"

CCommandResult RunDoctor(const COptions& options, CReporter& reporter) {
  CCommandResult result;
  size_t problems = 0;
  for (const CFinding& finding : DoctorFindings(options)) {
    reporter.Finding(finding);
    if (!finding.bOk) ++problems;
  }
  if (problems > 0) {
    result.outcome = Outcome::DOCTOR_FINDINGS;
    result.strMessage = std::to_string(problems) + (problems == 1 ? " thing" : " things") + " to fix";
  }
  return result;
}
