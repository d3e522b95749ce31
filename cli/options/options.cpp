#include "cli/options/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/options/help_text.h"
#include "cli/options/production_options.h"
#include "cli/options/settings.h"
#include "cli/options/suggest.h"
#include "cli/options/system_help.h"
#include "links/serial_link.h"
#include "platform/config_path.h"
#include "platform/file_path.h"

namespace {

/// Parses 1..4 hexadecimal digits with an optional 0x prefix.
bool ParseHexId(const std::string& text, uint32_t* value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 4) return false;
  uint32_t result = 0;
  for (const char c : digits) {
    const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
    if (nibble < 0) return false;
    result = result * 16 + static_cast<uint32_t>(nibble);
  }
  *value = result;
  return true;
}

struct CCommandInfo {
  const char* name;
  Command command;
  bool bTakesFile;
  const char* description;
};

const CCommandInfo COMMANDS[] = {
    {"program", Command::PROGRAM, true, "Erase the flash, program FILE and verify it (the full run)"},
    {"erase", Command::ERASE, false, "Erase the flash"},
    {"write", Command::WRITE, true, "Program FILE alone, without erasing or verifying"},
    {"verify", Command::VERIFY, true, "Compare the board's CRC of the image range with FILE's"},
    {"version", Command::VERSION, false,
     "Connect and print the bootloader version (every command reads it when it connects)"},
    {"start", Command::START, false, "Tell the bootloader to run the application"},
    {"info", Command::INFO, true, "Print FILE's image start, length and CRC-16; opens no link"},
    {"list", Command::LIST, false, "List HID devices and serial ports; '*' marks those the link settings name"},
    {"config", Command::CONFIG, false, "Print the settings in effect and where each came from"},
    {"doctor", Command::DOCTOR, false, DoctorDescription()},
    {"help", Command::HELP, false, "Print the help of COMMAND, or of the whole program"},
};

/// What the command line says, before the environment and the config file
/// are consulted: the values of the settings that they may give too.
struct CCommandLine {
  COptions options;
  std::string strUsbIds;
  std::string strSerial;
  uint32_t nBaud = DEFAULT_SERIAL_BAUD;
  std::string strUdp;
  std::string strDevice;
  std::string strSerialNumber;
  double dTimeoutScale = 1.0;
  std::string strProgress;
  std::string strConfigFile;
  CLI::Option* usb = nullptr;
  CLI::Option* serial = nullptr;
  CLI::Option* baud = nullptr;
  CLI::Option* udp = nullptr;
  CLI::Option* device = nullptr;
  CLI::Option* serialNumber = nullptr;
  CLI::Option* timeoutScale = nullptr;
  CLI::Option* progress = nullptr;
  CLI::Option* wait = nullptr;
  CLI::Option* config = nullptr;
  CLI::Option* hidRoots[2] = {nullptr, nullptr};
};

// Each group of options registers itself, so that other groups can be added
// beside them without touching these.

void AddLinkOptions(CLI::App& app, CCommandLine& line) {
  line.usb = app.add_option("--usb", line.strUsbIds,
                            "USB HID link (the default), optionally with hexadecimal IDs [default: 4D8:3C]")
                 ->expected(0, 1)
                 ->type_name("[VID:PID]")
                 ->group("Link");
  line.serial =
      app.add_option("--serial", line.strSerial, std::string("Serial link on DEVICE, e.g. ") + SerialPortExample())
          ->type_name("DEVICE")
          ->group("Link");
  line.baud = app.add_option("--baud", line.nBaud, "Serial rate: 9600, 19200, 38400, 57600 or 115200")
                  ->type_name("N")
                  ->default_str("115200")
                  ->check(CLI::IsMember({9600u, 19200u, 38400u, 57600u, 115200u}))
                  ->group("Link");
  line.udp =
      app.add_option("--udp", line.strUdp, "UDP link to the board at HOST (IPv4 or a name), port 6234 by default")
          ->type_name("HOST[:PORT]")
          ->group("Link");
  // Link options may be repeated and mixed: each names another board (see
  // cli/production_options.h); --device too, where boards share their IDs.
  line.device = app.add_option("--device", line.strDevice, DeviceOptionHelp())->type_name("PATH")->group("Link");
  line.serialNumber =
      app.add_option("--serial-number", line.strSerialNumber, "USB: the board with this serial-number string")
          ->type_name("S")
          ->group("Link");
  line.device->excludes(line.serialNumber);
  line.wait = app.add_option("--wait", line.options.dWaitSeconds,
                             "Wait up to SECONDS for the board to appear and answer (0: without end)")
                  ->type_name("SECONDS")
                  ->check(CLI::Range(0.0, MAX_WAIT_SECONDS))
                  ->group("Link");
  line.config = app.add_option("--config", line.strConfigFile,
                               std::string("Read the settings from FILE instead of ") + ConfigFileShort())
                    ->type_name("FILE")
                    ->group("Link");
}

void AddOutputOptions(CLI::App& app, CCommandLine& line) {
  CLI::Option* quiet = app.add_flag("--quiet,-q", line.options.bQuiet,
                                    "Print nothing on success but the answer of version, info, list and config; "
                                    "failures on stderr")
                           ->group("Output");
  CLI::Option* json =
      app.add_flag("--json", line.options.bJson, "One JSON object per line on stdout for every event (keys below)")
          ->group("Output");
  quiet->excludes(json);
  line.progress = app.add_option("--progress", line.strProgress,
                                 "Progress on stderr: a bar on a terminal, else a line per step and per 10 % "
                                 "[default: auto]")
                      ->type_name("auto|bar|lines|none")
                      ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
                      ->group("Output");
  line.timeoutScale =
      app.add_option("--timeout-scale", line.dTimeoutScale, "Multiply every request interval by X (slow boards)")
          ->type_name("X")
          ->default_str("1")
          ->check(CLI::Range(MIN_TIMEOUT_SCALE, MAX_TIMEOUT_SCALE))
          ->group("Output");
}

void AddDiagnosticOptions(CLI::App& app, CCommandLine& line) {
  app.add_flag("-v,--verbose", line.options.nVerbosity,
               "Print each step with its timing and the link's counters; -vv also every frame")
      ->group("Diagnostics");
  app.add_option("--trace", line.options.strTraceFile,
                 "Write every frame sent and received to FILE, with its command, send count and timing")
      ->type_name("FILE")
      ->group("Diagnostics");
}

void AddTestingOptions(CLI::App& app, CCommandLine& line) {
  line.hidRoots[0] = app.add_option("--hid-sysfs-root", line.options.strHidSysfsRoot,
                                    "Where hidraw devices are looked for (for tests with a fake tree)")
                         ->type_name("DIR")
                         ->default_str(DEFAULT_HID_SYSFS_ROOT)
                         ->group(SystemTestingGroup());
  line.hidRoots[1] = app.add_option("--hid-dev-root", line.options.strHidDevRoot,
                                    "Where hidraw nodes are opened (for tests with a fake tree)")
                         ->type_name("DIR")
                         ->default_str(DEFAULT_HID_DEV_ROOT)
                         ->group(SystemTestingGroup());
  app.add_option("--system-root", line.options.strSystemRoot,
                 "Where doctor finds /etc, /usr, /proc, /run, /dev and /sys (for tests with a fake tree)")
      ->type_name("DIR")
      ->group(SystemTestingGroup());
}

void AddCommands(CLI::App& app, CCommandLine& line) {
  COptions& options = line.options;
  for (const CCommandInfo& info : COMMANDS) {
    CLI::App* sub = app.add_subcommand(info.name, info.description);
    // Link and output options may also follow the command.
    sub->fallthrough();
    sub->footer(ExitStatusTable());
    if (info.bTakesFile) sub->add_option("FILE", options.strFile, "Intel HEX file")->required();
    if (info.command == Command::PROGRAM)
      sub->add_flag("--start", options.bStart, "Run the application after \"Verification successfull\"");
    if (info.command == Command::HELP) sub->add_option("COMMAND", options.strHelpTopic, "The command to explain");
    sub->callback([&options, command = info.command] { options.command = command; });
  }
}

/// The whole parser, bound to `line`.
std::unique_ptr<CLI::App> MakeApp(CCommandLine& line) {
  auto app = std::make_unique<CLI::App>(
      "Programs an Intel HEX image into a board's flash through its bootloader,\n"
      "over USB HID, a serial port or UDP.",
      "loader");
  app->set_version_flag("--version,-V", std::string("loader ") + LOADER_VERSION + " (commit " + LOADER_COMMIT + ")",
                        "Print the version and the commit of this build");
  app->footer(HelpFooter());
  app->require_subcommand(0, 1);
  // CLI11 reads "/x" as an option on Windows by default; a file or port
  // name may begin with '/' on every system.
  app->allow_windows_style_options(false);
  AddLinkOptions(*app, line);
  AddOutputOptions(*app, line);
  AddDiagnosticOptions(*app, line);
  AddTestingOptions(*app, line);
  AddCommands(*app, line);
  RegisterProductionOptions(*app, line.options);
  return app;
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// Prints a usage error the way CLI11 would, or leaves it to the JSON result.
CParseResult UsageError(const std::string& message, bool bJson) {
  CParseResult result;
  result.nExitStatus = 2;
  result.strError = message;
  result.bJson = bJson;
  if (!bJson) std::fprintf(stderr, "loader: %s\nRun with --help for more information.\n", message.c_str());
  return result;
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const CCommandInfo& info : COMMANDS) names.emplace_back(info.name);
  return names;
}

/// Every option's spelling: "--serial", "-q", ...
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  const auto add = [&names](const CLI::App& from) {
    for (const CLI::Option* option : from.get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
  };
  add(app);
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) add(*sub);
  return names;
}

/// "; did you mean 'X'?" for the first word of argv that starts like an
/// option and is none, or empty.
std::string OptionSuggestion(const CLI::App& app, int argc, char** argv) {
  const std::vector<std::string> known = OptionNames(app);
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    word = word.substr(0, word.find('='));
    if (std::find(known.begin(), known.end(), word) != known.end()) continue;
    const std::string closest = ClosestMatch(word, known);
    return closest.empty() ? std::string() : "; did you mean '" + closest + "'?";
  }
  return {};
}

std::string UnknownCommandText(const std::string& word) {
  const std::string closest = ClosestMatch(word, CommandNames());
  return "unknown command '" + word + "'" + (closest.empty() ? "" : "; did you mean '" + closest + "'?");
}

/// The short usage with the list of commands, for a command line without a command.
std::string ShortUsage() {
  std::string text = "Usage: loader [OPTIONS] COMMAND [FILE] [OPTIONS]\n\nCommands:\n";
  for (const CCommandInfo& info : COMMANDS) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-13s %s\n",
                  (std::string(info.name) + (info.bTakesFile ? " FILE" : "")).c_str(), info.description);
    text += line;
  }
  return text + "\n'loader help COMMAND' explains one command, 'loader --help' lists every option.\n";
}

/// The config file to read: --config FILE, else the user's when it exists.
bool ConfigLayer(const CCommandLine& line, COptions* options, CSettingLayer* layer, std::string* error) {
  layer->source = CSettingSource{SettingOrigin::CONFIG_FILE, ""};
  if (line.config->count() > 0) {
    if (IsBlank(line.strConfigFile)) {
      *error = "--config: the file name is empty";
      return false;
    }
    options->strConfigFile = line.strConfigFile;
    options->bConfigFileGiven = true;
  } else {
    options->strConfigFile = UserConfigFile(CONFIG_FILE_NAME);
    if (options->strConfigFile.empty()) return true;
    std::error_code ignored;
    if (!std::filesystem::exists(PathFromUtf8(options->strConfigFile), ignored)) return true;
  }
  if (!ReadConfigLayer(options->strConfigFile, layer, error)) return false;
  options->bConfigFileRead = true;
  return true;
}

/// The values given on the command line, as a place of settings.
CSettingLayer CommandLineLayer(const CCommandLine& line) {
  CSettingLayer layer;
  layer.source.origin = SettingOrigin::COMMAND_LINE;
  if (line.usb->count() > 0) layer.values["usb"] = line.strUsbIds;
  if (line.serial->count() > 0) layer.values["serial"] = line.strSerial;
  if (line.baud->count() > 0) layer.values["baud"] = std::to_string(line.nBaud);
  if (line.udp->count() > 0) layer.values["udp"] = line.strUdp;
  if (line.device->count() > 0) layer.values["device"] = line.strDevice;
  if (line.serialNumber->count() > 0) layer.values["serial-number"] = line.strSerialNumber;
  if (line.timeoutScale->count() > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", line.dTimeoutScale);
    layer.values["timeout-scale"] = text;
  }
  if (line.progress->count() > 0) layer.values["progress"] = line.strProgress;
  return layer;
}

/// What the command line itself gets wrong, before the other places count.
std::string CommandLineMistake(const CCommandLine& line, int argc, char** argv) {
  // An empty value is what an unset variable in a script gives ("--serial
  // $PORT"): refused here, before any device is looked for, so that nothing
  // nobody named is ever opened.
  if (line.serial->count() > 0 && IsBlank(line.strSerial))
    return std::string("--serial: the device is empty; name the port, e.g. --serial ") + SerialPortExample();
  if (line.usb->count() > 0 && UsbGivenBlank(argc, argv))
    return "--usb: the IDs are empty; give VID:PID, e.g. --usb 4D8:3C, or --usb alone for the default";
  if (line.device->count() > 0 && IsBlank(line.strDevice))
    return std::string("--device: the path is empty; ") + EmptyDeviceAdvice();
  if (line.serialNumber->count() > 0 && IsBlank(line.strSerialNumber))
    return "--serial-number: the serial number is empty";
  if (line.wait->count() > 0 && !std::isfinite(line.options.dWaitSeconds))
    return "--wait: expected a number of seconds (0 waits without end)";
  if (line.options.nVerbosity > 0 && line.options.bQuiet) return "--quiet excludes --verbose";
  if (line.options.command == Command::HELP && !line.options.strHelpTopic.empty() &&
      HelpText(line.options.strHelpTopic).empty())
    return UnknownCommandText(line.options.strHelpTopic);
  return {};
}

}  // namespace

bool UsbGivenBlank(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--usb=", 6) == 0 && IsBlank(argv[i] + 6)) return true;
    if (std::strcmp(argv[i], "--usb") == 0 && i + 1 < argc && IsBlank(argv[i + 1])) return true;
  }
  return false;
}

std::string CheckSerialDevice(const std::string& device) {
  if (IsBlank(device))
    return std::string("--serial: the device is empty; name the port, e.g. --serial ") + SerialPortExample();
  return "";
}

std::string CheckUdpTarget(const std::string& target, std::string* host, uint16_t* port) {
  if (IsBlank(target)) return "--udp: the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7";
  if (target.find('[') != std::string::npos || std::count(target.begin(), target.end(), ':') > 1)
    return "--udp: the board's address must be IPv4 (HOST[:PORT]), got \"" + target + "\"";
  if (!ParseUdpTarget(target, host, port))
    return "--udp: expected HOST[:PORT] with a port of 1 to 65535, got \"" + target + "\"";
  return "";
}

std::string CheckUsbIds(const std::string& ids, uint32_t* vendorId, uint32_t* productId) {
  if (!ParseUsbIds(ids, vendorId, productId))
    return "--usb: expected hexadecimal VID:PID, e.g. 4D8:3C, got \"" + ids + "\"";
  return "";
}

bool ParseUsbIds(const std::string& text, uint32_t* vendorId, uint32_t* productId) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  uint32_t vid = 0;
  uint32_t pid = 0;
  if (!ParseHexId(text.substr(0, colon), &vid) || !ParseHexId(text.substr(colon + 1), &pid)) return false;
  *vendorId = vid;
  *productId = pid;
  return true;
}

bool ParseUdpTarget(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  std::string name = text.substr(0, colon);
  uint16_t number = DEFAULT_UDP_PORT;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    number = static_cast<uint16_t>(value);
  }
  if (name.empty() || name.find(':') != std::string::npos) return false;
  *host = name;
  *port = number;
  return true;
}

const char* CommandName(Command command) {
  for (const CCommandInfo& info : COMMANDS)
    if (info.command == command) return info.name;
  return "";
}

std::string HelpText(const std::string& topic) {
  CCommandLine line;
  const std::unique_ptr<CLI::App> app = MakeApp(line);
  if (topic.empty()) return app->help();
  for (const CCommandInfo& info : COMMANDS)
    if (topic == info.name) return app->get_subcommand(info.name)->help();
  return {};
}

CParseResult ParseCommandLine(int argc, char** argv) {
  // Known before parsing, so that even a usage error can be reported in JSON.
  bool bJsonAsked = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) bJsonAsked = true;

  CCommandLine line;
  const std::unique_ptr<CLI::App> app = MakeApp(line);
  try {
    app->parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help, COMMAND --help and --version: CLI11 prints them, status 0.
    CParseResult result;
    result.nExitStatus = app->exit(e);
    return result;
  } catch (const CLI::ParseError& e) {
    // A misspelt command is left over as an extra word; name it rather than
    // saying only that a command is required.
    if (app->get_subcommands().empty() && !app->remaining().empty() && app->remaining().front()[0] != '-')
      return UsageError(UnknownCommandText(app->remaining().front()), bJsonAsked);
    return UsageError(e.what() + OptionSuggestion(*app, argc, argv), bJsonAsked);
  }
  COptions& options = line.options;
  if (options.command == Command::NONE) {
    // "loader" alone: what it can do, as a usage error.
    CParseResult result = UsageError("no command given", true);
    result.bJson = bJsonAsked;
    if (!bJsonAsked) std::fprintf(stderr, "loader: no command given\n%s", ShortUsage().c_str());
    return result;
  }
  const std::string mistake = CommandLineMistake(line, argc, argv);
  if (!mistake.empty()) return UsageError(mistake, options.bJson);
  options.bWait = line.wait->count() > 0;
  options.bHidRootsGiven = line.hidRoots[0]->count() > 0 || line.hidRoots[1]->count() > 0;

  // Several boards, a report, a watch: every link option given is checked,
  // each value and not only the last, before anything else happens.
  const std::string productionError = FinishProductionOptions(*app, argc, argv, options);
  if (!productionError.empty()) return UsageError(productionError, options.bJson);

  CSettingLayer file;
  std::string error;
  if (!ConfigLayer(line, &options, &file, &error)) return UsageError(error, options.bJson);
  CSettingLayer commandLine = CommandLineLayer(line);
  // The boards a command line names one by one are the run's; the settings
  // then give what goes with them (a rate, intervals, output). --all keeps
  // the IDs it looks for.
  if (options.production.boards.size() > 1 || options.production.bAllDevices)
    for (const char* key : {"usb", "serial", "udp", "device", "serial-number"})
      if (!(options.production.bAllDevices && std::string(key) == "usb")) commandLine.values.erase(key);
  if (!ResolveSettings(commandLine, EnvironmentLayer(), file, &options, &error))
    return UsageError(error, options.bJson);
  // One board: the one the settings chose, wherever it came from (the
  // environment may give the IDs of a --device named here).
  if (options.production.boards.size() <= 1 && !options.production.bAllDevices)
    options.production.boards = {BoardOfSettings(options)};

  CParseResult result;
  result.bRun = true;
  result.bJson = options.bJson;
  result.options = options;
  return result;
}
