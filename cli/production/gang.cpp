/*
 * Runs one production command over a set of boards, with a child loader process for each. RunOnce
 * opens the report, takes a checked private copy of the image, works out the boards and starts the
 * children. Their output lines and their ends arrive as events on one queue, and the run finds the
 * board of each event by the child's id and gathers the outcome in that board's slot. Once every
 * child has ended, the slots feed the report, the summary and the table. Stop requests come
 * through the same queue, so the loop handles them between other events.
 */
#include "cli/production/gang.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>

#include "cli/interrupts.h"
#include "cli/production/json_reader.h"
#include "cli/output/json_writer.h"
#include "cli/production/watch.h"
#include "image/hex_image.h"
#include "links/hid_link.h"
#include "platform/file_path.h"
#include "platform/private_copy.h"
#include "platform/message_box.h"

namespace {

/// The private folders of runs: "loader-<process id>-<8 hex digits>".
constexpr const char* PRIVATE_FOLDER_PREFIX = "loader-";

/// How long the parent's loop waits for an event before it looks again.
constexpr uint32_t EVENT_WAIT_MS = 1000;

/// The outcome that an exit status stands for, for a child that ended
/// without its result line.
std::string OutcomeOfStatus(int status) {
  // The first outcome whose status matches wins, so the order of this list decides if two outcomes
  // share a status. The interrupt statuses are tried after it, and whatever is left counts as
  // "failed".
  for (const Outcome outcome : {Outcome::SUCCESS, Outcome::VERIFICATION_FAILED, Outcome::USAGE, Outcome::LINK_ERROR,
                                Outcome::FILE_REFUSED, Outcome::NO_RESPONSE})
    if (ExitStatusOf(outcome) == status) return OutcomeName(outcome);
  if (IsInterruptExitStatus(status)) return "interrupted";
  return "failed";
}

/// `json` (an object) with "board":N as its first member.
std::string WithBoardKey(const std::string& json, int board) {
  // For board 2, {"event":"log"} becomes {"board":2,"event":"log"} and {} becomes {"board":2}. The
  // look past blanks for a closing brace is what keeps a trailing comma out of the empty object.
  // Text without a brace comes back unchanged.
  const size_t open = json.find('{');
  if (open == std::string::npos) return json;
  const std::string key = "\"board\":" + std::to_string(board);
  const size_t next = json.find_first_not_of(" \t", open + 1);
  const bool empty = next != std::string::npos && json[next] == '}';
  return json.substr(0, open + 1) + key + (empty ? "" : ",") + json.substr(open + 1);
}

// The search goes on behind the inserted text, so the loop ends even when `to` contains `from`. An
// empty `from` would match at every position, hence the early return.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

/// The JSON form of `text` without its quotes.
std::string JsonInner(const std::string& text) {
  // AppendJsonString writes the surrounding quotes too; cutting the first and last character
  // leaves the escaped text, which can be searched for inside a longer JSON string.
  std::string quoted;
  AppendJsonString(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

/// "[2]": how a board is named in the table and before its lines.
std::string BoardTag(int number) {
  std::string tag = "[";
  tag += std::to_string(number);
  tag += ']';
  return tag;
}

// Two decimals below ten seconds and one from there on: 1234 ms reads "1.23 s" and 12345 ms reads
// "12.3 s".
std::string FormatSeconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms < 10000 ? "%.2f s" : "%.1f s", ms / 1000.0);
  return text;
}

}  // namespace

bool CommandTakesFile(Command command) {
  return command == Command::PROGRAM || command == Command::WRITE || command == Command::VERIFY;
}

// Ids start at 1 and are not reused when a board is started again, so an event left over from an
// earlier child cannot be taken for one of its successor. The counter is atomic, so calls from
// several threads still get different ids.
uint64_t NextChildId() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// --- the image copy ------------------------------------------------------

CImageSnapshot::~CImageSnapshot() { Remove(); }

// May be called at any time and more than once: an empty folder name means there is nothing to
// remove. The registration is given up only after the deletion, so it covers the folder for as
// long as the folder may exist. A failed deletion is ignored, because the destructor also comes
// through here and has nobody to tell.
void CImageSnapshot::Remove() {
  if (m_strFolder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(PathFromUtf8(m_strFolder), ignored);
  UnregisterPrivateCopy(m_nCopySlot);
  m_nCopySlot = -1;
  m_strFolder.clear();
  m_strCopy.clear();
}

// Replaces any copy taken earlier, so one object can serve several runs. On failure `error` holds
// a full sentence, no copy is left registered, and EnvironmentFault tells a problem with the
// temporary folder from a problem with the file.
bool CImageSnapshot::Take(const std::string& path, std::string* error) {
  Remove();
  m_bEnvironmentFault = false;
  m_strShown = path;
  // The file as it is now, checked as the loader checks it: a refusal names it.
  CHexImage probe;
  if (!probe.LoadHexFile(path)) {
    // A reason that starts with "cannot " stands as a sentence of its own; any other gets the path
    // in front, so the message always says which file is meant.
    const std::string& reason = probe.LoadError();
    *error = reason.rfind("cannot ", 0) == 0 ? reason : path + ": " + reason;
    return false;
  }
  std::error_code failure;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(failure);
  if (failure) {
    const char* named = std::getenv("TMPDIR");
    *error = "no folder for temporary files" +
             (named != nullptr && *named != '\0' ? std::string(": TMPDIR names ") + named + ", which is not a folder"
                                                 : ": " + failure.message()) +
             "; make that folder, or set TMPDIR to one that exists";
    m_bEnvironmentFault = true;
    return false;
  }
  // What runs that were killed left behind: their owners are gone.
  RemoveStalePrivateFolders(temp.string(), PRIVATE_FOLDER_PREFIX);
  std::random_device random;
  std::filesystem::path folder;
  // create_directory returns false when the name is already taken, so each further attempt draws a
  // new random name. Only a folder made by this very call is accepted, never one that was there
  // before. After 100 failures the last error is reported.
  for (int attempt = 0; attempt < 100 && m_strFolder.empty(); ++attempt) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(random()));
    folder = temp / PrivateFolderName(PRIVATE_FOLDER_PREFIX, unique);
    if (std::filesystem::create_directory(folder, failure)) m_strFolder = folder.string();
  }
  if (m_strFolder.empty()) {
    *error = "cannot make a folder in " + temp.string() + ": " + failure.message() +
             "; check that it is writable, or set TMPDIR to a folder that is";
    m_bEnvironmentFault = true;
    return false;
  }
  // The copy is for this user only, from the moment it exists.
  MakeFolderPrivate(m_strFolder);
  // The copy keeps the file's own name; only the folder differs.
  const std::filesystem::path copy = folder / PathFromUtf8(path).filename();
  m_strCopy = copy.string();
  // Registered before the first byte is copied, so that a copy cut short halfway is already on
  // record. From here on every failure has to go through Remove, which deletes the folder and
  // gives up the slot.
  m_nCopySlot = RegisterPrivateCopy(m_strFolder, m_strCopy);
  if (!std::filesystem::copy_file(PathFromUtf8(path), copy, failure)) {
    *error = "cannot copy " + path + " to " + m_strCopy + ": " + failure.message();
    // Remove clears m_strCopy, so the message that names the copy has to be built before it.
    Remove();
    return false;
  }
  MakeFilePrivate(m_strCopy);
  // The copy is what the boards get: it is the one checked, and it may
  // differ from what the probe saw if the file changed in between.
  CHexImage image;
  if (!image.LoadHexFile(m_strCopy)) {
    // The loader's reason may name the copy, a path the user never typed, so it is turned back
    // into the given path. This too must happen before Remove, since ShowPath does nothing once
    // the copy's path is cleared.
    const std::string reason = ShowPath(image.LoadError(), false);
    *error = reason.rfind("cannot ", 0) == 0 ? reason : path + ": " + reason;
    Remove();
    return false;
  }
  uint32_t start = 0;
  uint32_t length = 0;
  // The CRC and the byte count come from the checked copy, so they describe exactly what the
  // children load. The start and length are not needed here.
  image.BuildImage(&start, &length, &m_nCrc);
  m_nDataBytes = image.DataBytes();
  uint8_t record[HEX_LINE_BUFFER_SIZE];
  // 0xFF is not the end type, so a file without any usable record counts as having no end record.
  uint8_t lastType = 0xFF;
  image.Rewind();
  // In an Intel HEX record the type follows the length and the two address bytes, so it is byte 3,
  // and shorter records are passed over to keep the read inside the data. The last record decides:
  // an end record (type 1) followed by more data does not count.
  for (uint16_t n; (n = image.ReadRecord(record, HEX_LINE_BUFFER_SIZE)) != 0;)
    if (n >= 4) lastType = record[3];
  m_bEndRecord = lastType == 0x01;
  return true;
}

// In JSON text a path appears escaped, so both the search text and its replacement must be escaped
// as well; a plain search would miss a path that holds a quote or a backslash.
std::string CImageSnapshot::ShowPath(const std::string& text, bool json) const {
  if (m_strCopy.empty()) return text;
  return json ? Replace(text, JsonInner(m_strCopy), JsonInner(m_strShown)) : Replace(text, m_strCopy, m_strShown);
}

// --- boards -----------------------------------------------------------------

std::vector<CBoardLink> ResolveBoards(const COptions& options) {
  // Works out the boards in the order they will be numbered. The devices are listed once, and only
  // if a USB board may be involved, so a purely serial or network run does not touch the HID
  // folders.
  const CProductionOptions& production = options.production;
  std::vector<CHidDeviceInfo> devices;
  const bool anyUsb = production.bAllDevices || std::any_of(production.boards.begin(), production.boards.end(),
                                                            [](const CBoardLink& b) { return b.type == LINK_USB; });
  if (anyUsb) devices = EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot);

  std::vector<CBoardLink> boards;
  // With all devices asked for, the boards named one by one are not looked at, and each device
  // with the IDs becomes a board. The result may be empty, which the caller must handle.
  if (production.bAllDevices) {
    for (const CHidDeviceInfo& device : devices) {
      if (!device.IsUsbDevice(options.nVendorId, options.nProductId)) continue;
      CBoardLink board;
      board.type = LINK_USB;
      board.strDevice = device.strNodePath;
      board.nVendorId = options.nVendorId;
      board.nProductId = options.nProductId;
      board.strSerialNumber = device.strSerialNumber;
      boards.push_back(board);
    }
    return boards;
  }
  // The loop takes a copy of each board, so the options stay as they were given. A USB board that
  // matches no device is kept unchanged rather than dropped: it still gets a child, a row in the
  // table and a line in the report.
  for (CBoardLink board : production.boards) {
    if (board.type == LINK_USB) {
      for (const CHidDeviceInfo& device : devices) {
        if (!device.IsUsbDevice(board.nVendorId, board.nProductId)) continue;
        if (!board.strDevice.empty() && device.strNodePath != board.strDevice) continue;
        // The first with the IDs, as the link takes it, so the report can name it.
        board.strDevice = device.strNodePath;
        board.strSerialNumber = device.strSerialNumber;
        break;
      }
    }
    boards.push_back(board);
  }
  return boards;
}

// Learns why no device was found by trying to open one and collecting the message boxes this
// raises, one per line, instead of letting them be shown.
std::string MissingDeviceMessage(const COptions& options) {
  std::string message;
  SetMessageBoxHandler([&message](const CMessageBoxRequest& request) {
    if (!message.empty()) message += '\n';
    message += request.strText;
    if (!request.strDetail.empty()) message += '\n' + request.strDetail;
  });
  CHidLink probe(options.strHidSysfsRoot, options.strHidDevRoot);
  const bool opened = probe.Open(options.nVendorId, options.nProductId, nullptr);
  probe.Close();
  // The handler writes to the local `message` by reference, so it must be taken out before this
  // function returns.
  SetMessageBoxHandler({});
  // The listing found nothing but the open succeeded, so the device came in between, and there is
  // no failure text to give.
  if (opened) return "a USB HID device with the IDs appeared while the devices were listed; run again";
  return message;
}

// --- one run ----------------------------------------------------------------

CGangRun::CGangRun(const COptions& options, CReporter& reporter, CParentQueue& queue, const CImageSnapshot* snapshot,
                   std::vector<CBoardLink> boards)
    : m_options(options), m_reporter(reporter), m_queue(queue), m_pSnapshot(snapshot) {
  // Numbers follow the order of the list and stay fixed for the run; a restart of a board keeps
  // its number.
  int number = 1;
  for (CBoardLink& link : boards) {
    CBoardSlot slot;
    slot.link = std::move(link);
    slot.nNumber = number++;
    m_slots.push_back(std::move(slot));
  }
}

// Builds the child's command line in the order of general options, command, file and the command's
// own options. The program's path comes first, and --json makes the child print the event lines
// that TakeOutput reads.
std::vector<std::string> CGangRun::ChildArguments(const CBoardLink& link) const {
  std::vector<std::string> argv{CurrentExecutablePath(), "--json"};
  switch (link.type) {
    case LINK_ETHERNET:
      argv.insert(argv.end(), {"--udp", link.strDevice + ":" + std::to_string(link.nUdpPort)});
      break;
    case LINK_SERIAL:
      argv.insert(argv.end(), {"--serial", link.strDevice, "--baud", std::to_string(m_options.nBaud)});
      break;
    default: {
      char ids[24];
      std::snprintf(ids, sizeof ids, "%X:%X", link.nVendorId, link.nProductId);
      argv.insert(argv.end(), {"--usb", ids});
      // The IDs alone may fit several devices; the node, where it is known, ties the child to one
      // of them.
      if (!link.strDevice.empty()) argv.insert(argv.end(), {"--device", link.strDevice});
      argv.insert(argv.end(),
                  {"--hid-sysfs-root", m_options.strHidSysfsRoot, "--hid-dev-root", m_options.strHidDevRoot});
      break;
    }
  }
  char scale[32];
  // Seventeen significant digits carry the double over without loss.
  std::snprintf(scale, sizeof scale, "%.17g", m_options.dTimeoutScale);
  argv.insert(argv.end(), {"--timeout-scale", scale, CommandName(m_options.command)});
  // The children load the private copy, so a change to the original during the run cannot give two
  // boards different images. Commands that take no file come with a null snapshot.
  if (m_pSnapshot != nullptr) argv.push_back(m_pSnapshot->CopyPath());
  const CProductionOptions& production = m_options.production;
  if (m_options.command == Command::PROGRAM) {
    if (m_options.bStart) argv.push_back("--start");
    if (production.bIfChanged) argv.push_back("--if-changed");
  }
  if (m_options.command == Command::PROGRAM || m_options.command == Command::WRITE) {
    if (production.shape.bSkipBlank) argv.push_back("--skip-blank");
    if (production.shape.nMaxDataBytes > 0)
      argv.insert(argv.end(), {"--record-size", std::to_string(production.shape.nMaxDataBytes)});
  }
  return argv;
}

void CGangRun::Start() {
  for (size_t i = 0; i < m_slots.size(); ++i) StartBoard(i);
}

void CGangRun::StartBoard(size_t index, bool bHoldUntilConnected) {
  CBoardSlot& slot = m_slots[index];
  // A new slot wipes all that an earlier try left, such as its result, progress and held lines;
  // only the link and the number are carried over. Assigning it also destroys the earlier child
  // object.
  CBoardSlot fresh;
  fresh.link = slot.link;
  fresh.nNumber = slot.nNumber;
  fresh.bHoldUntilConnected = bHoldUntilConnected;
  slot = std::move(fresh);
  slot.started = std::chrono::steady_clock::now();
  slot.startedAt = std::chrono::system_clock::now();
  // A retry says nothing until the board answers; its first try said which board it is.
  if (m_reporter.Mode() == OutputMode::JSON && !bHoldUntilConnected) {
    std::puts(CJsonObject()
                  .Add("event", "board")
                  .Add("board", slot.nNumber)
                  .Add("link", slot.link.Kind())
                  .Add("device", slot.link.Device())
                  .Add("serial_number", slot.link.strSerialNumber)
                  .Text()
                  .c_str());
    // Flushed at once, because output to a pipe is buffered and the reader should see each event
    // as it happens.
    std::fflush(stdout);
  }
  slot.child = std::make_unique<CBoardChild>(NextChildId(), m_queue);
  std::string error;
  if (CurrentExecutablePath().empty()) error = "the path of this program is unknown";
  if (error.empty() && slot.child->Start(ChildArguments(slot.link), &error)) return;
  // With no child there will be no end event, so the slot is closed here; otherwise Done would
  // never turn true. The outcome is "failed" and not "link_error", so BoardAbsent does not take
  // this for a board that was missing.
  slot.child.reset();
  slot.bDone = true;
  slot.strOutcome = "failed";
  slot.nExit = EXIT_STATUS_LINK;
  slot.strMessage = "cannot start the loader for this board: " + error;
}

bool CGangRun::Take(const CParentEvent& event) {
  for (CBoardSlot& slot : m_slots) {
    // A board that is done or has no child takes no more events. If no slot matches, the event is
    // left to the caller by returning false.
    if (slot.bDone || !slot.child || slot.child->Id() != event.nChild) continue;
    // The end of the child is not held back: it goes on to TakeEnd below, which closes the slot,
    // and the held lines are then never shown.
    if (slot.bHoldUntilConnected && event.kind != CParentEvent::Kind::CHILD_ENDED) {
      slot.held.push_back(event);
      CJsonMembers members;
      const bool parsed = event.kind == CParentEvent::Kind::OUTPUT_LINE && ParseJsonObject(event.strText, &members);
      const std::string name = parsed ? JsonText(members, "event") : std::string();
      // Recorded even while hidden, since TakeEnd and BoardAbsent need the child's own outcome to
      // tell a missing board from another failure.
      if (name == "result") RecordResult(slot, members);
      if (name != "version") return true;
      // The board answers: show what was held back, this line included.
      slot.bHoldUntilConnected = false;
      // The flag is cleared and the list moved away before the replay. With the flag still set,
      // each replayed event would be put back on hold instead of being shown.
      std::vector<CParentEvent> held = std::move(slot.held);
      for (const CParentEvent& earlier : held) Take(earlier);
      return true;
    }
    switch (event.kind) {
      case CParentEvent::Kind::OUTPUT_LINE:
        TakeOutput(slot, event.strText);
        break;
      case CParentEvent::Kind::ERROR_LINE:
        TakeError(slot, event.strText);
        break;
      case CParentEvent::Kind::CHILD_ENDED:
        TakeEnd(slot, event.exit);
        break;
      default:
        return false;
    }
    return true;
  }
  return false;
}

// A result line without an outcome or an exit status falls back to "failed" and EXIT_STATUS_USAGE,
// so an incomplete line does not pass for a success. The path is replaced here as well, because
// Take hands over held lines in their raw form.
void CGangRun::RecordResult(CBoardSlot& slot, const CJsonMembers& members) const {
  slot.bResultSeen = true;
  slot.strOutcome = JsonText(members, "outcome", "failed");
  slot.nExit = static_cast<int>(JsonInteger(members, "exit", EXIT_STATUS_USAGE));
  slot.bVerified = JsonBool(members, "verified");
  slot.strMessage = Shown(JsonText(members, "message"), false);
}

void CGangRun::TakeError(CBoardSlot& slot, const std::string& line) {
  const std::string text = Shown(line, false);
  std::fprintf(stderr, "%s%s\n", Prefix(slot).c_str(), text.c_str());
}

std::string CGangRun::Shown(const std::string& text, bool json) const {
  return m_pSnapshot != nullptr ? m_pSnapshot->ShowPath(text, json) : text;
}

// With one board there is nothing to tell apart, so its lines carry no tag.
std::string CGangRun::Prefix(const CBoardSlot& slot) const {
  return Several() ? BoardTag(slot.nNumber) + " " : std::string();
}

void CGangRun::TakeOutput(CBoardSlot& slot, const std::string& rawLine) {
  // The line is still JSON text at this point, so the escaped form of the path is the one to
  // replace.
  const std::string line = Shown(rawLine, true);
  CJsonMembers members;
  if (!ParseJsonObject(line, &members)) {
    // Not an event: say it as the child said it.
    std::fprintf(stderr, "%s%s\n", Prefix(slot).c_str(), line.c_str());
    return;
  }
  const std::string event = JsonText(members, "event");
  // The flags and the result are set before the JSON branch returns, because the summary and the
  // exit status need them in every mode.
  if (event == "version") slot.bConnected = true;
  if (event == "result") RecordResult(slot, members);
  if (m_reporter.Mode() == OutputMode::JSON) {
    std::puts(WithBoardKey(line, slot.nNumber).c_str());
    std::fflush(stdout);
    return;
  }
  const std::string prefix = Prefix(slot);
  // Only log, note and progress events are shown in the other modes; the rest, the result among
  // them, have done their work above.
  if (event == "log") {
    m_reporter.Log(prefix + JsonText(members, "text"));
  } else if (event == "note") {
    m_reporter.Note(prefix + JsonText(members, "text"));
  } else if (event == "progress") {
    CProgressFigures figures;
    figures.nLines = static_cast<int32_t>(JsonInteger(members, "lines"));
    figures.nTotal = static_cast<int32_t>(JsonInteger(members, "total"));
    figures.nBytes = static_cast<uint64_t>(JsonInteger(members, "bytes"));
    figures.nRate = static_cast<uint64_t>(JsonInteger(members, "rate"));
    const auto now = std::chrono::steady_clock::now();
    // Elapsed time counts from the first progress event and not from the start of the child, so
    // the time spent on connecting is left out. The first event therefore reports 0 ms.
    if (!slot.bProgressSeen) slot.firstProgress = now;
    slot.bProgressSeen = true;
    figures.nElapsedMs =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.firstProgress).count());
    if (!Several()) {
      m_reporter.Progress("program", figures, m_pSnapshot != nullptr ? m_pSnapshot->DataBytes() : 0,
                          figures.nTotal > 0 && figures.nLines >= figures.nTotal);
      return;
    }
    // Several boards share the output: a line at each quarter.
    const int quarter = figures.nTotal > 0 ? static_cast<int>(int64_t{figures.nLines} * 4 / figures.nTotal) : 0;
    // Each quarter is said at most once, and a jump from the first to the third skips the second.
    // The fourth is not printed.
    if (quarter > slot.nQuartersShown && quarter < 4) {
      slot.nQuartersShown = quarter;
      m_reporter.Note(prefix + "programming: " + std::to_string(quarter * 25) + " %");
    }
  }
}

void CGangRun::TakeEnd(CBoardSlot& slot, const CChildExit& exit) {
  slot.bDone = true;
  slot.nDurationMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - slot.started).count());
  // The child's own result says more than its exit status, so it is kept as it is. What follows
  // serves only a child that ended without one.
  if (slot.bResultSeen) return;
  if (exit.bExited) {
    slot.nExit = exit.nStatus;
    slot.strOutcome = OutcomeOfStatus(exit.nStatus);
    slot.strMessage =
        "the loader for this board ended with status " + std::to_string(exit.nStatus) + " before it told the result";
  } else {
    // The shell's convention for a death by signal: signal 2 gives status 130. OutcomeOfStatus
    // then decides whether that counts as an interruption.
    slot.nExit = 128 + exit.nStatus;
    slot.strOutcome = OutcomeOfStatus(slot.nExit);
    slot.strMessage = slot.strOutcome == "interrupted"
                          ? "stopped by signal " + std::to_string(exit.nStatus) +
                                " before the run ended: the board's flash may hold a partial image"
                          : "the loader for this board was ended by signal " + std::to_string(exit.nStatus);
  }
}

// Also true for a run without boards, so a loop that waits on it ends at once.
bool CGangRun::Done() const {
  return std::all_of(m_slots.begin(), m_slots.end(), [](const CBoardSlot& slot) { return slot.bDone; });
}

void CGangRun::Stop() {
  for (CBoardSlot& slot : m_slots) {
    // A board whose start failed has no child, and one that is done needs no signal.
    if (slot.bDone || !slot.child) continue;
    if (m_bStopAsked)
      slot.child->Kill();
    else
      slot.child->Interrupt();
  }
  // Set after the loop, so that the first request interrupts all the children and only a later one
  // kills them.
  m_bStopAsked = true;
}

int CGangRun::ExitStatus() const {
  // Table order decides, not the order in time: if board 3 fails first and board 1 later, the
  // status is that of board 1. A board still running counts as 0, so the value is final only once
  // Done is true.
  for (const CBoardSlot& slot : m_slots)
    if (slot.nExit != 0) return slot.nExit;
  return 0;
}

void CGangRun::PrintTable() const {
  const bool failed = ExitStatus() != 0;
  const OutputMode mode = m_reporter.Mode();
  if (mode == OutputMode::JSON || (mode == OutputMode::QUIET && !failed)) return;
  FILE* out = mode == OutputMode::QUIET ? stderr : stdout;
  if (!Several()) {
    // One board: its log said everything, unless its loader ended without a
    // word (stopped); quiet mode still owes the reason.
    if (!m_slots.empty() && !m_slots[0].strMessage.empty() && (mode == OutputMode::QUIET || !m_slots[0].bResultSeen))
      std::fprintf(stderr, "%s\n", m_slots[0].strMessage.c_str());
    return;
  }
  struct CRow {
    std::string board, link, result, crc, time, message;
  };
  std::vector<CRow> rows{{"board", "link", "result", "CRC", "time", ""}};
  for (const CBoardSlot& slot : m_slots) {
    char crc[16] = "-";
    // The CRC is shown only for a board that verified the image; a dash says that nothing was
    // confirmed.
    if (slot.bVerified && m_pSnapshot != nullptr) std::snprintf(crc, sizeof crc, "0x%04X", m_pSnapshot->Crc());
    std::string message = slot.strMessage;
    // A message may hold several lines, and a line break would tear the row apart.
    std::replace(message.begin(), message.end(), '\n', ' ');
    rows.push_back(
        {BoardTag(slot.nNumber), slot.link.Label(), slot.strOutcome, crc, FormatSeconds(slot.nDurationMs), message});
  }
  // The heading is the first row and is measured with the others. The message comes last and needs
  // no width.
  size_t widths[5] = {};
  for (const CRow& row : rows) {
    const std::string* cells[5] = {&row.board, &row.link, &row.result, &row.crc, &row.time};
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  std::fputc('\n', out);
  for (const CRow& row : rows) {
    std::string line;
    const std::string* cells[5] = {&row.board, &row.link, &row.result, &row.crc, &row.time};
    // Two spaces part the columns: in a column 11 wide, "success" with its 7 characters is
    // followed by 11 - 7 + 2 = 6 spaces.
    for (size_t i = 0; i < 5; ++i) line += *cells[i] + std::string(widths[i] - cells[i]->size() + 2, ' ');
    line += row.message;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  }
  size_t good = 0;
  for (const CBoardSlot& slot : m_slots) good += slot.Succeeded() ? 1 : 0;
  std::fprintf(out, "%zu of %zu boards succeeded\n", good, m_slots.size());
  std::fflush(out);
}

// Tries every board even after a line has failed, so one lost line does not cost the rest. The
// first error is kept as the reason, as in "--report: 2 of 3 lines not written: ...".
std::string CGangRun::WriteReport(CReportFile& report, bool bHasFile) const {
  std::string firstError;
  size_t lost = 0;
  for (const CBoardSlot& slot : m_slots) {
    CBoardRunRecord record;
    record.start = slot.startedAt;
    record.szCommand = CommandName(m_options.command);
    record.nBoard = slot.nNumber;
    record.link = slot.link;
    record.strFile = bHasFile ? m_options.strFile : std::string();
    record.bHasCrc = bHasFile && m_pSnapshot != nullptr;
    // This is the CRC of the image that was sent out, given for failed boards too; bVerified says
    // whether the board confirmed it.
    record.nCrc = m_pSnapshot != nullptr ? m_pSnapshot->Crc() : 0;
    record.strOutcome = slot.strOutcome;
    record.nExit = slot.nExit;
    record.bVerified = slot.bVerified;
    record.strMessage = slot.strMessage;
    record.nDurationMs = slot.nDurationMs;
    std::string error;
    if (!report.Append(record, &error)) {
      ++lost;
      if (firstError.empty()) firstError = error;
    }
  }
  if (lost == 0) return "";
  const std::string what = "--report: " + std::to_string(lost) + " of " + std::to_string(m_slots.size()) +
                           (m_slots.size() == 1 ? " line" : " lines") + " not written: " + firstError;
  // In JSON mode nothing is printed here, since NoteReport puts the text into the final result.
  if (m_reporter.Mode() != OutputMode::JSON) std::fprintf(stderr, "loader: %s\n", what.c_str());
  return what;
}

int NoteReport(const CReportFile& report, const std::string& error, int status, CGangSummary* summary) {
  // Without a report nothing changes, and strReport stays empty, which keeps the "report" member
  // out of the result.
  if (!report.IsOpen()) return status;
  summary->strReport = error.empty() ? "written" : error;
  if (error.empty()) return status;
  // The boards may be fine, but the record of them is not: a run whose
  // traceability is lost does not pass for a success.
  if (summary->nExit == 0) {
    summary->strOutcome = "report_lost";
    summary->nExit = EXIT_STATUS_USAGE;
    summary->strMessage = error;
  }
  // A board's failure outranks the lost line: its status, outcome and message stay, and only
  // strReport tells of the loss.
  return status == 0 ? EXIT_STATUS_USAGE : status;
}

CGangSummary CGangSummary::Of(Outcome outcome, const std::string& message) {
  CGangSummary summary;
  summary.strOutcome = OutcomeName(outcome);
  summary.nExit = ExitStatusOf(outcome);
  summary.strMessage = message;
  return summary;
}

CGangSummary CGangRun::Summary() const {
  CGangSummary summary;
  // Starts as false for a run without boards, so that an empty run does not claim to have verified
  // anything.
  summary.bVerified = !m_slots.empty();
  for (const CBoardSlot& slot : m_slots) {
    summary.bVerified = summary.bVerified && slot.bVerified;
    if (slot.nExit == 0) continue;
    // The outcome and status come from the first failed board, while the message gathers all of
    // them, as in "[1] ...: ...; [3] ...: ...".
    if (summary.nExit == 0) {
      summary.nExit = slot.nExit;
      summary.strOutcome = slot.strOutcome;
    }
    if (!summary.strMessage.empty()) summary.strMessage += "; ";
    summary.strMessage += BoardTag(slot.nNumber) + " " + slot.link.Label() + ": " + slot.strMessage;
  }
  return summary;
}

void PrintResultEvent(CReporter& reporter, const CGangSummary& summary) {
  if (reporter.Mode() != OutputMode::JSON) {
    // Text and quiet modes end with the exit status; this only wipes a
    // progress bar that a board's loader left behind when it was stopped.
    reporter.Result(CCommandResult{});
    return;
  }
  CJsonObject result;
  result.Add("event", "result")
      .Add("outcome", summary.strOutcome)
      .Add("exit", summary.nExit)
      .AddBool("verified", summary.bVerified)
      .Add("message", summary.strMessage);
  if (!summary.strReport.empty()) result.Add("report", summary.strReport);
  std::puts(result.Text().c_str());
  std::fflush(stdout);
}

// --- the command ------------------------------------------------------------

int OpenRunReport(const COptions& options, CReporter& reporter, CReportFile& report) {
  std::string error;
  // With no report asked for, the test stops at the empty path and nothing is opened.
  if (options.production.strReportPath.empty() || report.Open(options.production.strReportPath, &error)) return 0;
  reporter.Error("--report: " + error);
  PrintResultEvent(reporter, CGangSummary::Of(Outcome::USAGE, "--report: " + error));
  return EXIT_STATUS_USAGE;
}

namespace {

int RunOnce(const COptions& options, CReporter& reporter, CParentQueue& queue) {
  CReportFile report;
  // The report is opened before anything else, so a path that cannot be written ends the run while
  // no board has been touched.
  if (const int status = OpenRunReport(options, reporter, report); status != 0) return status;
  std::string error;
  const bool hasFile = CommandTakesFile(options.command);
  // Declared before the run, so it is destroyed after it: the copy stays on disk until the child
  // objects are gone.
  CImageSnapshot snapshot;
  if (hasFile && !snapshot.Take(options.strFile, &error)) {
    // A missing temporary folder is the environment's fault, not the file's.
    const Outcome outcome = snapshot.EnvironmentFault() ? Outcome::USAGE : Outcome::FILE_REFUSED;
    if (outcome == Outcome::FILE_REFUSED) reporter.Log(LOG_HEX_FAILED, LogKind::FAILURE);
    reporter.Error(error);
    PrintResultEvent(reporter, CGangSummary::Of(outcome, error));
    return ExitStatusOf(outcome);
  }
  const std::vector<CBoardLink> boards = ResolveBoards(options);
  if (boards.empty()) {
    const std::string message = MissingDeviceMessage(options);
    if (reporter.Mode() != OutputMode::JSON) std::fprintf(stderr, "%s\n", message.c_str());
    PrintResultEvent(reporter, CGangSummary::Of(Outcome::LINK_ERROR, message));
    return EXIT_STATUS_LINK;
  }
  CGangRun run(options, reporter, queue, hasFile ? &snapshot : nullptr, boards);
  if (run.Count() > 1 && reporter.Mode() == OutputMode::TEXT) {
    reporter.Note(std::string(CommandName(options.command)) + ": " + std::to_string(run.Count()) + " boards" +
                  (hasFile ? " with " + options.strFile : std::string()));
    for (size_t i = 0; i < run.Count(); ++i)
      reporter.Note(BoardTag(run.Slot(i).nNumber) + " " + run.Slot(i).link.Label());
  }
  // If no child could be started, every slot is done already and the loop below is skipped.
  run.Start();
  while (!run.Done()) {
    CParentEvent event;
    // A timeout only leads to another look at Done; it does not end or limit the run.
    if (!queue.Wait(&event, EVENT_WAIT_MS)) continue;
    if (event.kind == CParentEvent::Kind::STOP)
      run.Stop();
    else
      run.Take(event);
  }
  // The lines are written before the result is printed, because a lost line may still turn a
  // success into a failure. Summary has to come before NoteReport, which changes it.
  const std::string reportError = report.IsOpen() ? run.WriteReport(report, hasFile) : std::string();
  CGangSummary summary = run.Summary();
  const int status = NoteReport(report, reportError, run.ExitStatus(), &summary);
  // The result first: in JSON mode it is the last line (there is no table),
  // in the others it wipes a progress bar before the table.
  PrintResultEvent(reporter, summary);
  run.PrintTable();
  return status;
}

}  // namespace

int RunProductionCommand(const COptions& options, CReporter& reporter) {
  // Never destroyed: the thread that takes stop requests may post to it
  // until the process has gone, after every static destructor.
  static CParentQueue* const queue = new CParentQueue;
  // An interrupt is an event like the others: the run passes it on to the
  // boards' loaders, which stop cleanly and say where. A second one ends this
  // process at once; the boards' loaders, asked to stop already, end on their own.
  const CInterruptWake wake([] {
    CParentEvent event;
    event.kind = CParentEvent::Kind::STOP;
    queue->Post(std::move(event));
  });
  // Both ways of running use the same queue, and the wake is in place before either starts a
  // child, so an early interrupt waits in the queue and is not lost.
  if (options.production.bWatch) return RunWatch(options, reporter, *queue);
  return RunOnce(options, reporter, *queue);
}
