#include "cli/commands.h"

#include "cli/session.h"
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

CCommandResult Finish(const CBoardSession& session, Outcome outcome, bool bVerifies = false) {
  return CCommandResult{outcome, outcome == Outcome::SUCCESS ? std::string() : session.FailureMessage(),
                        bVerifies && outcome == Outcome::SUCCESS};
}

/// Connects, then runs `budget` when given.
CCommandResult ConnectAndRun(const COptions& options, CReporter& reporter, CLoaderEngine& engine,
                             const CRequestBudget* budget) {
  CBoardSession session(engine, options, reporter);
  Outcome outcome = session.Connect();
  if (outcome == Outcome::SUCCESS && budget != nullptr) outcome = session.Run(*budget);
  return Finish(session, outcome, budget != nullptr && budget->nCommand == CMD_VERIFY);
}

}  // namespace

CCommandResult RunProgram(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  CCommandResult result;
  if (!LoadImage(engine, options, reporter, &result)) return result;
  CBoardSession session(engine, options, reporter);
  Outcome outcome = session.Connect();
  for (const CRequestBudget* step : {&ERASE_REQUEST, &FULL_RUN_PROGRAM_REQUEST, &VERIFY_REQUEST}) {
    if (outcome != Outcome::SUCCESS) break;
    outcome = session.Run(*step);
  }
  if (outcome == Outcome::SUCCESS && options.bStart) session.RunApplication();
  return Finish(session, outcome, true);
}

CCommandResult RunErase(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  return ConnectAndRun(options, reporter, engine, &ERASE_REQUEST);
}

CCommandResult RunWrite(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  CCommandResult result;
  if (!LoadImage(engine, options, reporter, &result)) return result;
  result = ConnectAndRun(options, reporter, engine, &PROGRAM_ONLY_REQUEST);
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
  CLoaderEngine engine;
  CCommandResult result;
  if (!LoadImage(engine, options, reporter, &result)) return result;
  return ConnectAndRun(options, reporter, engine, &VERIFY_REQUEST);
}

CCommandResult RunVersion(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  return ConnectAndRun(options, reporter, engine, nullptr);
}

CCommandResult RunStart(const COptions& options, CReporter& reporter) {
  CLoaderEngine engine;
  CBoardSession session(engine, options, reporter);
  const Outcome outcome = session.Connect();
  if (outcome == Outcome::SUCCESS) session.RunApplication();
  return Finish(session, outcome);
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
