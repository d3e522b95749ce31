#include "cli/commands.h"

#include "cli/session.h"

#include <iterator>
#include <vector>

#include "links/hid_link.h"
#include "links/serial_link.h"
#include "protocol/loader_engine.h"

namespace {

/// What the command line prints for a refused file: the file's name and the
/// reason, with the name once ("cannot open X: ..." names it already).
std::string FileErrorText(const std::string& file, const std::string& reason) {
  return reason.rfind("cannot ", 0) == 0 ? reason : file + ": " + reason;
}

/// Loads the HEX file before any link is touched, so that a refused file
/// never costs a connection.
bool LoadImage(CLoaderEngine& engine, const COptions& options, CReporter& reporter, CCommandResult* result) {
  if (engine.LoadHexFile(options.strFile)) {
    reporter.Log(LOG_HEX_LOADED);
    return true;
  }
  reporter.Log(LOG_HEX_FAILED, LogKind::FAILURE);
  result->outcome = Outcome::FILE_REFUSED;
  result->strMessage = engine.HexLoadError().empty() ? std::string(LOG_HEX_FAILED) : engine.HexLoadError();
  reporter.Error(FileErrorText(options.strFile, result->strMessage));
  return false;
}

/// Runs `plan` on a connection of its own: a loaded file (when the command
/// has one) comes with `engine`.
CCommandResult RunPlan(const COptions& options, CReporter& reporter, CLoaderEngine& engine,
                       const std::vector<Operation>& plan) {
  CBoardSession session(engine, options, reporter);
  const Outcome outcome = session.Run(plan);
  return CCommandResult{outcome, outcome == Outcome::SUCCESS ? std::string() : session.FailureMessage(),
                        session.Verified()};
}

/// Loads the file, then runs `plan`.
CCommandResult LoadAndRunPlan(const COptions& options, CReporter& reporter, const std::vector<Operation>& plan) {
  CLoaderEngine engine;
  CCommandResult result;
  if (!LoadImage(engine, options, reporter, &result)) return result;
  return RunPlan(options, reporter, engine, plan);
}

}  // namespace

CCommandResult RunProgram(const COptions& options, CReporter& reporter) {
  std::vector<Operation> plan(std::begin(FULL_RUN), std::end(FULL_RUN));
  plan.insert(plan.begin(), Operation::CONNECT);
  // A verify that fails ends the run: the application is never started then.
  if (options.bStart) plan.push_back(Operation::RUN_APPLICATION);
  return LoadAndRunPlan(options, reporter, plan);
}

CCommandResult RunErase(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  return RunPlan(options, reporter, engine, {Operation::CONNECT, Operation::ERASE});
}

CCommandResult RunWrite(const COptions& options, CReporter& reporter) {
  const CCommandResult result = LoadAndRunPlan(options, reporter, {Operation::CONNECT, Operation::PROGRAM_ONLY});
  // The protocol has no sequence numbers: a board that answers one request
  // twice makes its duplicate pass for the answer to the next, whose records
  // it may never have taken. Only a verify can tell, and writing over flash
  // that was not erased can fail one even when every record arrived.
  if (result.outcome == Outcome::SUCCESS)
    reporter.Note("not verified: write neither erases nor verifies; run 'loader verify " + options.strFile +
                  "' with the same link to compare the board's flash with the file");
  return result;
}

CCommandResult RunVerify(const COptions& options, CReporter& reporter) {
  return LoadAndRunPlan(options, reporter, {Operation::CONNECT, Operation::VERIFY});
}

CCommandResult RunVersion(const COptions& options, CReporter& reporter) {
  // The connect exchange is itself the version request: the version is
  // printed once, from it, and no second request is sent.
  CLoaderEngine engine;
  return RunPlan(options, reporter, engine, {Operation::CONNECT});
}

CCommandResult RunStart(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  return RunPlan(options, reporter, engine, {Operation::CONNECT, Operation::RUN_APPLICATION});
}

CCommandResult RunInfo(const COptions& options, CReporter& reporter) {
  CHexImage image;
  if (!image.LoadHexFile(options.strFile)) {
    const std::string reason = image.LoadError().empty() ? std::string(LOG_HEX_FAILED) : image.LoadError();
    reporter.Error(FileErrorText(options.strFile, reason));
    return CCommandResult{Outcome::FILE_REFUSED, reason};
  }
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  image.BuildImage(&start, &length, &crc);
  reporter.ImageInfo(start, length, crc);
  return {};
}

CCommandResult RunList(const COptions& options, CReporter& reporter) {
  for (const CHidDeviceInfo& device : EnumerateHidDevices(options.strHidSysfsRoot, options.strHidDevRoot))
    reporter.Device("hid", device.strNodePath, device.nVendorId, device.nProductId, device.strName);
  for (const CSerialPortInfo& port : DescribeSerialPorts())
    reporter.Device("serial", port.strPath, port.nVendorId, port.nProductId, port.strName);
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
    case Command::NONE:
      break;
  }
  return CCommandResult{Outcome::USAGE, "no command given"};
}
