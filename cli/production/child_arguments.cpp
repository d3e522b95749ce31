/*
 * Turns the resolved options and one board into the argument list of a child loader.
 * ChildArguments walks the table of option rules twice, once for the options before the command
 * and once for those after it, and puts the command and the file between. For each rule RenderAll
 * looks up a small function by the option's name, and that function decides from the options and
 * the board whether to append anything. The order of the arguments therefore comes from the rule
 * table; the map here only says how each option is written.
 */
#include "cli/production/child_arguments.h"

#include <cstdio>
#include <map>

#include "cli/options/option_rules.h"

namespace {

using CArgs = std::vector<std::string>;

// Seventeen significant digits bring back the same double when the text is parsed, so 0.1 goes out
// as 0.10000000000000001 and still reads as 0.1. Even the longest such number, with its sign and
// exponent, fits the 32 bytes.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

const char* ProgressName(ProgressStyle style) {
  switch (style) {
    case ProgressStyle::BAR:
      return "bar";
    case ProgressStyle::LINES:
      return "lines";
    case ProgressStyle::NONE:
      return "none";
    case ProgressStyle::AUTO:
      break;
  }
  return "auto";
}

bool Programs(const COptions& options) { return options.command == Command::PROGRAM; }
// WRITE shares the record and resume options with PROGRAM, but not those guarded by Programs, such
// as --start.
bool Writes(const COptions& options) {
  return options.command == Command::PROGRAM || options.command == Command::WRITE;
}

// --- per board: the link of the child's own board
void RenderUsb(const COptions&, const CChildBoard& child, CArgs* argv) {
  // RenderAll does not look at the board's type, so every link option has to check it itself;
  // without this a serial board would be given USB IDs as well.
  if (child.board.type != LINK_USB) return;
  char ids[24];
  // Hexadecimal without a 0x prefix or padding: vendor 0x1A2B and product 0x3C give "1A2B:3C".
  std::snprintf(ids, sizeof ids, "%X:%X", child.board.nVendorId, child.board.nProductId);
  argv->insert(argv->end(), {"--usb", ids});
}
void RenderSerial(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_SERIAL) argv->insert(argv->end(), {"--serial", child.board.strDevice});
}
void RenderBaud(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_SERIAL) argv->insert(argv->end(), {"--baud", std::to_string(child.board.nBaud)});
}
void RenderUdp(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_ETHERNET) argv->insert(argv->end(), {"--udp", child.board.Device()});
}
void RenderDevice(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_USB && !child.board.strDevice.empty())
    argv->insert(argv->end(), {"--device", child.board.strDevice});
}
void RenderSerialNumber(const COptions&, const CChildBoard& child, CArgs* argv) {
  // A node, where one is known, names the board already.
  if (child.board.type == LINK_USB && child.board.strDevice.empty() && !child.board.strSerialNumber.empty())
    argv->insert(argv->end(), {"--serial-number", child.board.strSerialNumber});
}
void RenderSysfsRoot(const COptions& options, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_USB) argv->insert(argv->end(), {"--hid-sysfs-root", options.strHidSysfsRoot});
}
void RenderDevRoot(const COptions& options, const CChildBoard& child, CArgs* argv) {
  if (child.board.type == LINK_USB) argv->insert(argv->end(), {"--hid-dev-root", options.strHidDevRoot});
}
void RenderBoardNumber(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (child.nNumber > 0) argv->insert(argv->end(), {"--board-number", std::to_string(child.nNumber)});
}
void RenderFileName(const COptions&, const CChildBoard& child, CArgs* argv) {
  if (!child.strShown.empty()) argv->insert(argv->end(), {"--file-name", child.strShown});
}

// --- each board alike
void RenderJson(const COptions&, const CChildBoard&, CArgs* argv) {
  // Whatever the run shows, its children speak JSON to it.
  argv->push_back("--json");
}
void RenderWait(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (options.bWait) argv->insert(argv->end(), {"--wait", Number(options.dWaitSeconds)});
}
void RenderConfig(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (options.bConfigFileGiven) argv->insert(argv->end(), {"--config", options.strConfigFile});
}
void RenderProgress(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (options.progress != ProgressStyle::AUTO)
    argv->insert(argv->end(), {"--progress", ProgressName(options.progress)});
}
void RenderTimeoutScale(const COptions& options, const CChildBoard&, CArgs* argv) {
  argv->insert(argv->end(), {"--timeout-scale", Number(options.dTimeoutScale)});
}
void RenderVerbose(const COptions& options, const CChildBoard&, CArgs* argv) {
  // One -v per level: a verbosity of 2 gives "-v -v", and 0 gives nothing.
  for (int i = 0; i < options.nVerbosity; ++i) argv->push_back("-v");
}
void RenderTrace(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (!options.strTraceFile.empty()) argv->insert(argv->end(), {"--trace", options.strTraceFile});
}
void RenderSystemRoot(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (!options.strSystemRoot.empty()) argv->insert(argv->end(), {"--system-root", options.strSystemRoot});
}
void RenderStart(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (Programs(options) && options.bStart) argv->push_back("--start");
}
void RenderIfChanged(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (Programs(options) && options.production.bIfChanged) argv->push_back("--if-changed");
}
void RenderResume(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (Writes(options) && options.production.bResume) argv->push_back("--resume");
}
void RenderSkipBlank(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (Writes(options) && options.production.shape.bSkipBlank) argv->push_back("--skip-blank");
}
void RenderRecordSize(const COptions& options, const CChildBoard&, CArgs* argv) {
  if (Writes(options) && options.production.shape.nMaxDataBytes > 0)
    argv->insert(argv->end(), {"--record-size", std::to_string(options.production.shape.nMaxDataBytes)});
}

using CRender = void (*)(const COptions&, const CChildBoard&, CArgs*);

/// How each option that reaches the children is written for one.
const std::map<std::string, CRender>& Renders() {
  // Built on the first call and shared by later ones. The keys must be spelled as the rule table
  // spells its names, since the lookup is an exact match; a misspelt key would drop its option
  // without a word.
  static const std::map<std::string, CRender> renders = {
      {"--json", RenderJson},
      {"--usb", RenderUsb},
      {"--serial", RenderSerial},
      {"--baud", RenderBaud},
      {"--udp", RenderUdp},
      {"--device", RenderDevice},
      {"--serial-number", RenderSerialNumber},
      {"--hid-sysfs-root", RenderSysfsRoot},
      {"--hid-dev-root", RenderDevRoot},
      {"--board-number", RenderBoardNumber},
      {"--file-name", RenderFileName},
      {"--wait", RenderWait},
      {"--config", RenderConfig},
      {"--progress", RenderProgress},
      {"--timeout-scale", RenderTimeoutScale},
      {"--verbose", RenderVerbose},
      {"--trace", RenderTrace},
      {"--system-root", RenderSystemRoot},
      {"--start", RenderStart},
      {"--if-changed", RenderIfChanged},
      {"--resume", RenderResume},
      {"--skip-blank", RenderSkipBlank},
      {"--record-size", RenderRecordSize},
  };
  return renders;
}

void RenderAll(const COptions& options, const CChildBoard& child, bool afterCommand, CArgs* argv) {
  for (const COptionRule& rule : OptionRules()) {
    // A rule that concerns the whole run is skipped even if a function for it exists, and each of
    // the two walks takes only the rules for its side of the command.
    if (rule.forwarding == Forwarding::WHOLE_RUN || rule.bAfterCommand != afterCommand) continue;
    const auto render = Renders().find(rule.szName);
    // A rule without a function is passed over without an error. ReachesChildren asks the same map
    // by name, so a caller can find such gaps.
    if (render != Renders().end()) render->second(options, child, argv);
  }
}

}  // namespace

bool ReachesChildren(const std::string& name) { return Renders().count(name) != 0; }

std::vector<std::string> ChildArguments(const COptions& options, const CChildBoard& child, const std::string& program) {
  // The program's path comes first, as argv[0]. If the table puts --start after the command, a
  // PROGRAM run gives the program, the general and link options, the command's name, the file and
  // then --start.
  CArgs argv{program};
  RenderAll(options, child, false, &argv);
  argv.push_back(CommandName(options.command));
  // Skipped when empty, because an empty string would still reach the child as an argument of its
  // own.
  if (!child.strFile.empty()) argv.push_back(child.strFile);
  RenderAll(options, child, true, &argv);
  return argv;
}
