#include "cli/board/commands.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include "cli/board/doctor.h"
#include "cli/interrupts.h"
#include "cli/board/link_text.h"
#include "cli/board/session.h"
#include "links/hid_link.h"
#include "links/serial_link.h"
#include "ops/resume_probe.h"
#include "platform/file_path.h"
#include "platform/format.h"
#include "protocol/loader_engine.h"

namespace {

/// What the command line prints for a refused file: the file's name and the
/// reason, with the name once ("cannot open X: ..." names it already).
std::string FileErrorText(const std::string& file, const std::string& reason) {
  return reason.rfind("cannot ", 0) == 0 ? reason : file + ": " + reason;
}

CCommandResult Refused(const std::string& file, const std::string& reason, CReporter& reporter) {
  reporter.Error(FileErrorText(file, reason));
  CCommandResult result;
  result.outcome = Outcome::FILE_REFUSED;
  result.strMessage = reason;
  return result;
}

/// Loads the HEX file into `engine` before any link is touched, so that a
/// refused file never costs a connection. `dataBytes`: its data bytes.
bool LoadImage(CLoaderEngine& engine, const COptions& options, CReporter& reporter, uint64_t* dataBytes,
               CCommandResult* result) {
  if (!engine.LoadHexFile(options.strFile)) {
    reporter.Log(LOG_HEX_FAILED, LogKind::FAILURE);
    const std::string reason = engine.HexLoadError().empty() ? std::string(LOG_HEX_FAILED) : engine.HexLoadError();
    *result = Refused(options.ShownFile(), reason, reporter);
    return false;
  }
  reporter.Log(LOG_HEX_LOADED);
  if (!engine.ShapeImageRecords(options.production.shape)) {
    // Only a file that writes the same bytes over and over comes near the store's limit.
    *result = Refused(options.ShownFile(),
                      "the records cannot be re-blocked: they would hold more than the store takes", reporter);
    return false;
  }
  *dataBytes = engine.ImageDataBytes();
  if (InterruptStatus() != 0) {
    result->outcome = Outcome::INTERRUPTED;
    result->nInterruptStatus = InterruptStatus();
    result->strMessage = "interrupted after loading the file: nothing was sent to the board";
    reporter.Error(result->strMessage);
    return false;
  }
  return true;
}

/// Names the link first, so that nobody programs a board they did not name.
void SayLink(const COptions& options, CReporter& reporter) {
  reporter.LinkChosen(LinkKindName(options.board.type),
                      reporter.Mode() == OutputMode::JSON ? LinkTarget(options) : LinkText(options),
                      options.linkSource);
}

/// Runs `plan` on a connection of its own: a loaded file (when the command
/// has one) comes with `engine`, and a resume probe with `resume`.
CCommandResult RunPlan(const COptions& options, CReporter& reporter, CLoaderEngine& engine,
                       const std::vector<Operation>& plan, uint64_t dataBytes = 0,
                       std::optional<std::pair<int, int>>* version = nullptr, CResumeProbe* resume = nullptr) {
  CBoardSession session(engine, options, reporter, dataBytes);
  session.SetResumeProbe(resume);
  CCommandResult result = session.Run(plan);
  if (version != nullptr) *version = session.BoardVersion();
  return result;
}

/// --resume: takes the records the run sends into `probe` and readies it.
/// False, after saying why, when the file cannot be resumed: the plan then
/// runs without its RESUME_PROBE step.
bool PrepareResume(CLoaderEngine& engine, CResumeProbe* probe, CReporter& reporter) {
  engine.ForEachImageRecord([probe](const uint8_t* record, uint16_t) { probe->AddRecord(record); });
  if (!probe->Unsound().empty()) {
    reporter.Log(FormatMessageText(LOG_RESUME_UNSOUND, {probe->Unsound()}));
    return false;
  }
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  engine.ImageRange(&start, &length, &crc);
  probe->Begin(CHexImage::FlashImage(), start, length);
  return true;
}

/// Names the link, loads the file, then runs `plan`; with --resume, its
/// RESUME_PROBE step asks the board what it holds.
CCommandResult LoadAndRunPlan(const COptions& options, CReporter& reporter, std::vector<Operation> plan) {
  SayLink(options, reporter);
  CLoaderEngine engine;
  CCommandResult result;
  uint64_t dataBytes = 0;
  if (!LoadImage(engine, options, reporter, &dataBytes, &result)) return result;
  CResumeProbe probe;
  const auto probeStep = std::find(plan.begin(), plan.end(), Operation::RESUME_PROBE);
  if (probeStep == plan.end()) return RunPlan(options, reporter, engine, plan, dataBytes);
  if (!PrepareResume(engine, &probe, reporter)) {
    plan.erase(probeStep);
    return RunPlan(options, reporter, engine, plan, dataBytes);
  }
  return RunPlan(options, reporter, engine, plan, dataBytes, nullptr, &probe);
}

CCommandResult RunWithoutFile(const COptions& options, CReporter& reporter, const std::vector<Operation>& plan,
                              std::optional<std::pair<int, int>>* version = nullptr) {
  SayLink(options, reporter);
  CLoaderEngine engine;
  return RunPlan(options, reporter, engine, plan, 0, version);
}

}  // namespace

CCommandResult RunProgram(const COptions& options, CReporter& reporter) {
  std::vector<Operation> plan(std::begin(FULL_RUN), std::end(FULL_RUN));
  // With --if-changed the board is asked first; the check leaves out what
  // would write an image that is there already.
  // With --resume the board is asked what an interrupted run left; the
  // probe leaves out the erase when the run can go on behind it.
  if (options.production.bResume) plan.insert(plan.begin(), Operation::RESUME_PROBE);
  if (options.production.bIfChanged) plan.insert(plan.begin(), Operation::CHECK);
  plan.insert(plan.begin(), Operation::CONNECT);
  // A verify that fails ends the run: the application is never started then.
  if (options.bStart) plan.push_back(Operation::RUN_APPLICATION);
  return LoadAndRunPlan(options, reporter, plan);
}

CCommandResult RunErase(const COptions& options, CReporter& reporter) {
  return RunWithoutFile(options, reporter, {Operation::CONNECT, Operation::ERASE});
}

CCommandResult RunWrite(const COptions& options, CReporter& reporter) {
  // A resumed write verifies what it wrote on top of what the board held.
  if (options.production.bResume)
    return LoadAndRunPlan(options, reporter,
                          {Operation::CONNECT, Operation::RESUME_PROBE, Operation::PROGRAM_ONLY, Operation::VERIFY});
  const CCommandResult result = LoadAndRunPlan(options, reporter, {Operation::CONNECT, Operation::PROGRAM_ONLY});
  // The protocol has no sequence numbers: a board that answers one request
  // twice makes its duplicate pass for the answer to the next, whose records
  // it may never have taken. Only a verify can tell, and writing over flash
  // that was not erased can fail one even when every record arrived.
  if (result.outcome == Outcome::SUCCESS)
    reporter.Note("not verified: write neither erases nor verifies; run 'loader verify " + options.ShownFile() +
                  "' with the same link to compare the board's flash with the file");
  return result;
}

CCommandResult RunVerify(const COptions& options, CReporter& reporter) {
  return LoadAndRunPlan(options, reporter, {Operation::CONNECT, Operation::VERIFY});
}

CCommandResult RunVersion(const COptions& options, CReporter& reporter) {
  // The connect exchange is itself the version request: the version is
  // printed once, from it, and no second request is sent.
  std::optional<std::pair<int, int>> version;
  CCommandResult result = RunWithoutFile(options, reporter, {Operation::CONNECT}, &version);
  if (result.outcome == Outcome::SUCCESS && version)
    reporter.Answer(std::to_string(version->first) + "." + std::to_string(version->second));
  return result;
}

CCommandResult RunStart(const COptions& options, CReporter& reporter) {
  return RunWithoutFile(options, reporter, {Operation::CONNECT, Operation::RUN_APPLICATION});
}

CCommandResult RunInfo(const COptions& options, CReporter& reporter) {
  CHexImage image;
  if (!image.LoadHexFile(options.strFile))
    return Refused(options.ShownFile(), image.LoadError().empty() ? std::string(LOG_HEX_FAILED) : image.LoadError(),
                   reporter);
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  image.BuildImage(&start, &length, &crc);
  reporter.ImageInfo(start, length, crc);
  return {};
}

namespace {
/// The same device, whatever name leads to it (a by-id link, the kernel name).
bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ignored;
  return std::filesystem::equivalent(PathFromUtf8(a), PathFromUtf8(b), ignored);
}
}  // namespace

CCommandResult RunList(const COptions& options, CReporter& reporter) {
  // '*' marks what the boards named mean; --all names every device with the IDs.
  const std::vector<CBoardTarget> named =
      options.production.boards.empty() ? std::vector<CBoardTarget>{options.board} : options.production.boards;
  for (const CHidDeviceInfo& device : EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot)) {
    CDeviceRow row;
    row.strKind = "hid";
    row.strPath = device.strNodePath;
    row.bDescribed = true;
    row.nVendorId = device.nVendorId;
    row.nProductId = device.nProductId;
    row.strName = device.strName;
    row.strSerialNumber = device.strSerialNumber;
    row.bMatch = std::any_of(
        options.production.boards.begin(), options.production.boards.end(),
        [&device](const CBoardTarget& board) { return board.type == LINK_USB && HidDeviceFits(board, device); });
    reporter.Device(row);
  }
  const std::string root = options.strSystemRoot;
  for (const CSerialPortInfo& port : DescribeSerialPorts(root + "/dev", root + "/sys/class/tty")) {
    CDeviceRow row;
    row.strKind = "serial";
    row.strPath = port.strPath;
    row.bDescribed = port.nVendorId != 0 || port.nProductId != 0 || !port.strName.empty();
    row.nVendorId = port.nVendorId;
    row.nProductId = port.nProductId;
    row.strName = port.strName;
    row.strSerialNumber = port.strSerialNumber;
    row.strStablePath = port.strStablePath;
    row.bMatch = std::any_of(named.begin(), named.end(), [&port](const CBoardTarget& board) {
      return board.type == LINK_SERIAL &&
             (SamePath(board.strDevice, port.strPath) ||
              (!port.strStablePath.empty() && SamePath(board.strDevice, port.strStablePath)));
    });
    reporter.Device(row);
  }
  return {};
}

CCommandResult RunConfig(const COptions& options, CReporter& reporter) {
  for (const CSettingRow& row : options.settings) reporter.Setting(row);
  CSettingRow file;
  file.strName = "config-file";
  file.strValue = options.strConfigFile;
  file.source.origin = options.bConfigFileGiven ? SettingOrigin::COMMAND_LINE : SettingOrigin::DEFAULT;
  file.strNote = options.strConfigFile.empty() ? "no home folder to look in"
                 : options.bConfigFileRead     ? "read"
                                               : "not present";
  reporter.Setting(file);
  return {};
}

CCommandResult RunHelp(const COptions& options, CReporter& /*reporter*/) {
  std::fputs(HelpText(options.strHelpTopic).c_str(), stdout);
  return {};
}

CCommandResult RunCommand(const COptions& options, CReporter& reporter) {
  switch (options.command) {
    case Command::PROGRAM:
      return RunProgram(options, reporter);
    case Command::ERASE:
      return RunErase(options, reporter);
    case Command::WRITE:
      return RunWrite(options, reporter);
    case Command::VERIFY:
      return RunVerify(options, reporter);
    case Command::VERSION:
      return RunVersion(options, reporter);
    case Command::START:
      return RunStart(options, reporter);
    case Command::INFO:
      return RunInfo(options, reporter);
    case Command::LIST:
      return RunList(options, reporter);
    case Command::CONFIG:
      return RunConfig(options, reporter);
    case Command::DOCTOR:
      return RunDoctor(options, reporter);
    case Command::HELP:
      return RunHelp(options, reporter);
    case Command::NONE:
      break;
  }
  CCommandResult result;
  result.outcome = Outcome::USAGE;
  result.strMessage = "no command given";
  return result;
}
