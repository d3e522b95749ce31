#pragma once
// The JSON events of `loader --json`: their names and keys, in one place for
// what writes them (the reporter, the production run), what reads them back
// (a production run's parent reads its children's) and the help that lists
// them.

// --- event names: the value of "event"
constexpr const char* EVENT_LINK = "link";
constexpr const char* EVENT_WAITING = "waiting";
constexpr const char* EVENT_LOG = "log";
constexpr const char* EVENT_NOTE = "note";
constexpr const char* EVENT_VERSION = "version";
constexpr const char* EVENT_STEP = "step";
constexpr const char* EVENT_PROGRESS = "progress";
constexpr const char* EVENT_SUMMARY = "summary";
constexpr const char* EVENT_RESULT = "result";
constexpr const char* EVENT_BOARD = "board";  ///< production runs: a board's run begins
constexpr const char* EVENT_WATCH = "watch";  ///< --watch: the watch's state

// --- keys
constexpr const char* KEY_EVENT = "event";
constexpr const char* KEY_TEXT = "text";
constexpr const char* KEY_BOARD = "board";  ///< production runs: first key of every event of a board
// result
constexpr const char* KEY_OUTCOME = "outcome";
constexpr const char* KEY_EXIT = "exit";
constexpr const char* KEY_VERIFIED = "verified";
constexpr const char* KEY_MESSAGE = "message";
constexpr const char* KEY_STEP = "step";
constexpr const char* KEY_DETAIL = "detail";
constexpr const char* KEY_LINK = "link";  ///< the link's counters, an object
/// a programming step cut off: records of the file, from its first, the board acknowledged
constexpr const char* KEY_RECORDS_ACKNOWLEDGED = "records_acknowledged";
constexpr const char* KEY_REPORT = "report";  ///< production runs with --report: "written", or what was lost
// progress
constexpr const char* KEY_LINES = "lines";
constexpr const char* KEY_TOTAL = "total";
constexpr const char* KEY_BYTES = "bytes";
constexpr const char* KEY_RATE = "rate";
// summary (with KEY_BYTES, KEY_RATE)
constexpr const char* KEY_RECORDS = "records";
constexpr const char* KEY_REQUESTS = "requests";
constexpr const char* KEY_START = "start";
constexpr const char* KEY_END = "end";
constexpr const char* KEY_CRC = "crc";
constexpr const char* KEY_MS = "ms";
constexpr const char* KEY_RESENDS = "resends";

/// The counters of the result's "link" object, in their order.
constexpr const char* LINK_COUNTER_KEYS[] = {"requests",       "sends",   "resends",         "timeouts",  "bytes_sent",
                                             "bytes_received", "replies", "ignored_replies", "crc_errors"};
