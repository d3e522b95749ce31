// CBoardSession: what a failed or interrupted run says in detail.
#include <algorithm>

#include "cli/board/link_text.h"
#include "cli/board/session.h"
#include "cli/output/text_format.h"
#include "platform/tick.h"

// Builds one sentence in parts: which request went unanswered, how often and how long it was sent,
// then what the link counters say was heard instead. The request comes from the step in `report`,
// the counters from the engine as they stand now, so it has to be called before a later step moves
// them.
std::string CBoardSession::NoResponseDetail(const CStepReport& report) const {
  const COperation& operation = OperationOf(report.op);
  const CLinkStatistics s = m_engine.Statistics();
  std::string what;
  switch (operation.nCommand) {
    case CMD_VERSION:
      what = "the version request";
      break;
    case CMD_PROGRAM: {
      int32_t position = 0;
      int32_t range = 0;
      m_engine.GetProgress(&position, &range);
      // The request's number within its step is the difference of two running totals: 40 at the
      // step's start and 52 now give request 12. Negative progress figures are clamped to 0 first,
      // since the cast to unsigned would turn -1 into a huge count.
      what = "program request " + GroupedCount(s.nRequests - m_endedStepStartStatistics.nRequests) +
             " (records up to " + GroupedCount(static_cast<uint64_t>(std::max(position, 0))) + " of " +
             GroupedCount(static_cast<uint64_t>(std::max(range, 0))) + ")";
      break;
    }
    default:
      what = "the " + std::string(operation.szName) + " request";
      break;
  }
  const uint32_t interval = ScaledInterval(operation, m_options.dTimeoutScale);
  // The time covered is the gaps between sends, one fewer than the sends: 3 sends 500 ms apart
  // span 1000 ms. The wait after the last send is not counted. The product is taken in 64 bits so
  // that a long scaled interval cannot overflow.
  std::string text = "no answer from " + BoardPlace(m_options) + " to " + what + " after " +
                     CountOf(operation.nSends, "send") + " over " +
                     DurationText(static_cast<uint64_t>(interval) * (operation.nSends - 1u)) + " (" +
                     DurationText(interval) + " apart)";
  // Complete silence needs all three counters at zero; a damaged or ignored frame already proves
  // that something is sending, and is told below.
  if (s.nReplies == 0 && s.nIgnoredReplies == 0 && s.nCrcErrors == 0) {
    text += "; nothing was heard from it";
    if (operation.nCommand == CMD_VERSION) {
      text += m_options.board.type == LINK_SERIAL
                  ? " \u2014 is the board powered, in its bootloader and set to " +
                        std::to_string(m_options.board.nBaud) + " baud?"
                  : " \u2014 is the board powered, in its bootloader and at that address?";
    }
    return text;
  }
  // Code 0 adds no sentence about a last reply. The unsigned tick difference stays right when the
  // tick counter wraps between the two readings.
  if (s.nLastReplyCode != 0) {
    const uint32_t ago = TickCountMs() - s.nLastReplyTick;
    if (s.nLastReplyCode > CMD_RUN_APP)
      text += "; the board answers with code " + std::to_string(s.nLastReplyCode) + ", which is no request's";
    else
      text +=
          "; the last frame from it, a " + CommandName(s.nLastReplyCode) + " reply, came " + DurationText(ago) + " ago";
  }
  // These two are independent of the last reply and of each other, so one text can carry both.
  if (s.nCrcErrors > 0) text += "; " + CountOf(s.nCrcErrors, "frame") + " arrived damaged (bad CRC)";
  if (s.nIgnoredReplies > 0)
    text +=
        "; " + CountOf(s.nIgnoredReplies, "frame") + " answered nothing outstanding (late, duplicated or too short)";
  return text;
}

// The text brings its own leading separator, so it is appended to a finished clause. It names the
// command that was given, not a fixed one.
std::string CBoardSession::GoOnText() const {
  return "; run 'loader " + std::string(CommandName(m_options.command)) + " --resume " + m_options.ShownFile() +
         "' to go on";
}

std::string CBoardSession::InterruptedText(Operation step) const {
  // The verify step of a full run marks the plan as one; {CONNECT, ERASE} has none and gets the
  // wording of a single command.
  const bool fullRun = std::find(m_plan.begin(), m_plan.end(), Operation::FULL_RUN_VERIFY) != m_plan.end();
  // Decided by operation before the switch, which sees only the command sent and could not tell
  // these steps from others that share it.
  if (step == Operation::CHECK || step == Operation::RESUME_PROBE)
    return "interrupted while asking the board what it holds: nothing was changed on the board";
  switch (OperationOf(step).nCommand) {
    case CMD_VERSION:
      return "interrupted while connecting: nothing was written to the board";
    case CMD_ERASE:
      return fullRun ? "interrupted during erase: the flash may be partly erased; run 'loader program' again"
                     : "interrupted during erase: the flash may be partly erased; run 'loader erase' again";
    case CMD_PROGRAM: {
      // What the board acknowledged, not what was handed out: the request
      // outstanding may or may not have been written.
      const int32_t acknowledged = m_engine.RecordsAcknowledged();
      const int32_t records = m_engine.ImageRecords();
      return "interrupted during programming after " + GroupedCount(static_cast<uint64_t>(std::max(acknowledged, 0))) +
             " of " + GroupedCount(static_cast<uint64_t>(std::max(records, 0))) +
             " records: the flash holds a partial image" + GoOnText();
    }
    case CMD_VERIFY:
      return fullRun ? "interrupted during verify: the image is written but not verified; run 'loader verify' to "
                       "check it"
                     : "interrupted during verify: nothing was changed on the board";
    case CMD_RUN_APP:
      // In a full run this step is reached only after the verify succeeded, which is why the image
      // can be called verified here.
      return fullRun ? "interrupted before start: the image is complete and verified; run 'loader start' to run it"
                     : "interrupted before the start request went out; run 'loader start' again";
    default:
      return "interrupted";
  }
}
