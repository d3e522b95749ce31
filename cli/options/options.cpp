#include "cli/options/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <memory>

#include "cli/options/help_text.h"
#include "cli/options/option_rules.h"
#include "cli/options/production_options.h"
#include "cli/options/settings.h"
#include "cli/options/suggest.h"
#include "links/serial_link.h"
#include "platform/config_path.h"
#include "platform/file_path.h"

namespace {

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
    {"doctor", Command::DOCTOR, false, "Check what usually stops a first run on Linux, and say how to fix it"},
    {"help", Command::HELP, false, "Print the help of COMMAND, or of the whole program"},
};

/// What the command line says, before the environment and the config file
/// are consulted: the values of the settings that they may give too.
struct CCommandLine {
  COptions options;
  /// The settings' values as given (cli/options/settings.h), and their options.
  std::map<std::string, std::string> values;
  std::map<std::string, CLI::Option*> settings;
  std::string strConfigFile;
  CLI::Option* wait = nullptr;
  CLI::Option* config = nullptr;
  CLI::Option* hidRoots[2] = {nullptr, nullptr};

  CLI::Option* Setting(const char* name) const { return settings.at(name); }
  const std::string& Value(const char* name) const { return values.at(name); }
};

// Each group of options registers itself, so that other groups can be added
// beside them without touching these.

/// A number from `low` to `high`, refused in the loader's words ("expected a
/// number from 0.01 to 1000, got 'abc'"); it adds nothing to the help line.
CLI::Validator NumberFromTo(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end == nullptr || *end != '\0' || !(value >= low && value <= high)) {
          char bounds[64];
          std::snprintf(bounds, sizeof bounds, "%.15g to %.15g", low, high);
          return std::string("expected a number from ") + bounds + ", got '" + text + "'";
        }
        return {};
      },
      "", "number range");
}

void AddLinkOptions(CLI::App& app, CCommandLine& line) {
  // Link options may be repeated and mixed: each names another board (see
  // cli/options/production_options.h); --device too, where boards share their IDs.
  RegisterSettingOptions(app, "Link", &line.values, &line.settings);
  line.Setting("usb")->expected(0, 1);
  line.Setting("device")->excludes(line.Setting("serial-number"));
  line.wait = app.add_option("--wait", line.options.dWaitSeconds,
                             "Wait up to SECONDS for the board to appear and answer (0: without end)")
                  ->type_name("SECONDS")
                  ->check(NumberFromTo(0.0, MAX_WAIT_SECONDS))
                  ->group("Link");
  line.config = app.add_option("--config", line.strConfigFile,
                               "Read the settings from FILE instead of ~/.config/loader/config.ini")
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
  RegisterSettingOptions(app, "Output", &line.values, &line.settings);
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
                         ->group("Testing");
  line.hidRoots[1] = app.add_option("--hid-dev-root", line.options.strHidDevRoot,
                                    "Where hidraw nodes are opened (for tests with a fake tree)")
                         ->type_name("DIR")
                         ->default_str(DEFAULT_HID_DEV_ROOT)
                         ->group("Testing");
  app.add_option("--system-root", line.options.strSystemRoot,
                 "Where doctor finds /etc, /usr, /proc, /run, /dev and /sys (for tests with a fake tree)")
      ->type_name("DIR")
      ->group("Testing");
}

/// What a production run tells each child loader of its own (not shown in
/// the help: nobody types them).
void AddChildOptions(CLI::App& app, CCommandLine& line) {
  app.add_option("--board-number", line.options.nBoardNumber, "The board's number in a run of several")
      ->check(CLI::Range(1, 1000000))
      ->group("");
  app.add_option("--file-name", line.options.strFileName, "The name that messages give FILE")->group("");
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
/// The help's option lines in the loader's words: the value's name and its
/// default, without the parser's own labels (TEXT, REQUIRED, Excludes:),
/// and options that exclude each other say so in their description.
class CHelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    std::string text;
    if (opt->get_type_size() == 0) return text;
    const std::string type = opt->get_type_name();
    if (!type.empty() && type != "TEXT") text += " " + type;
    if (!opt->get_default_str().empty()) text += "=" + opt->get_default_str();
    return text;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_desc(opt);
    std::string excluded;
    for (const CLI::Option* other : opt->get_excludes()) excluded += (excluded.empty() ? "" : ", ") + other->get_name();
    if (!excluded.empty()) text += " (not with " + excluded + ")";
    return text;
  }
};

std::unique_ptr<CLI::App> MakeApp(CCommandLine& line) {
  auto app = std::make_unique<CLI::App>(
      "Programs an Intel HEX image into a board's flash through its bootloader,\n"
      "over USB HID, a serial port or UDP.",
      "loader");
  app->formatter(std::make_shared<CHelpFormatter>());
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
  AddChildOptions(*app, line);
  AddCommands(*app, line);
  RegisterProductionOptions(*app, line.options.production);
  return app;
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

constexpr const char* JSON_HELP_REFUSAL =
    "help is text, not JSON: leave out --json to read it (e.g. loader help program)";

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
  for (const auto& [name, option] : line.settings)
    if (option->count() > 0) layer.values[name] = line.values.at(name);
  return layer;
}

/// The long names of the options given, in their order.
std::vector<std::string> GivenOptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* given : app.parse_order())
    if (!given->get_lnames().empty()) names.push_back("--" + given->get_lnames().front());
  return names;
}

/// The command line's settings for a run of several boards: the link of one
/// of them stands for all (a serial one where there is one, so that --baud
/// has its link), the others' links are the boards' own. --all looks for USB
/// devices, with the IDs the settings give.
CSettingLayer LayerOfBoards(const CSettingLayer& commandLine, const CProductionOptions& production) {
  CSettingLayer layer = commandLine;
  for (const char* key : {"serial", "udp", "device", "serial-number"}) layer.values.erase(key);
  if (production.bAllDevices) {
    if (!layer.Has("usb")) layer.values["usb"] = "";
    return layer;
  }
  const CBoardTarget* standing = &production.boards.front();
  for (const CBoardTarget& board : production.boards)
    if (board.type == LINK_SERIAL && standing->type != LINK_SERIAL) standing = &board;
  switch (standing->type) {
    case LINK_SERIAL:
      layer.values.erase("usb");
      layer.values["serial"] = standing->strDevice;
      break;
    case LINK_ETHERNET:
      layer.values.erase("usb");
      layer.values["udp"] = standing->Device();
      break;
    default:
      if (!standing->strDevice.empty()) layer.values["device"] = standing->strDevice;
      if (!standing->strSerialNumber.empty()) layer.values["serial-number"] = standing->strSerialNumber;
      break;
  }
  return layer;
}

/// What the command line itself gets wrong, before the other places count.
std::string CommandLineMistake(const CCommandLine& line, int argc, char** argv) {
  // An empty value is what an unset variable in a script gives ("--serial
  // $PORT"): refused here, before any device is looked for, so that nothing
  // nobody named is ever opened.
  if (line.Setting("serial")->count() > 0 && IsBlank(line.Value("serial")))
    return CheckSerialDevice(line.Value("serial"));
  if (line.Setting("usb")->count() > 0 && UsbGivenBlank(argc, argv)) return USB_BLANK_ERROR;
  if (line.wait->count() > 0 && !std::isfinite(line.options.dWaitSeconds))
    return "--wait: expected a number of seconds (0 waits without end)";
  if (line.options.nVerbosity > 0 && line.options.bQuiet) return "--quiet excludes --verbose";
  // Help is text for people: under --json it would break a JSON reader.
  if (line.options.command == Command::HELP && line.options.bJson) return JSON_HELP_REFUSAL;
  if (line.options.command == Command::HELP && !line.options.strHelpTopic.empty() &&
      HelpText(line.options.strHelpTopic).empty())
    return UnknownCommandText(line.options.strHelpTopic);
  return {};
}

}  // namespace

std::vector<std::string> RegisteredOptionNames() {
  CCommandLine line;
  const std::unique_ptr<CLI::App> app = MakeApp(line);
  std::vector<std::string> names;
  const auto add = [&names](const CLI::App& from) {
    for (const CLI::Option* option : from.get_options()) {
      if (option->get_lnames().empty()) continue;  // FILE, COMMAND
      const std::string name = "--" + option->get_lnames().front();
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  };
  add(*app);
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) add(*sub);
  return names;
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
    if (topic == info.name) return app->get_subcommand(info.name)->help("loader");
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
    if (bJsonAsked)
      return UsageError(dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr
                            ? "--version is text, not JSON: leave out --json to read it ('loader --json version' "
                              "asks the board's bootloader for its version)"
                            : JSON_HELP_REFUSAL,
                        true);
    CParseResult result;
    result.nExitStatus = app->exit(e);
    return result;
  } catch (const CLI::ParseError& e) {
    // A misspelt command is left over as an extra word; name it rather than
    // saying only that a command is required.
    if (app->get_subcommands().empty() && !app->remaining().empty() && app->remaining().front()[0] != '-')
      return UsageError(UnknownCommandText(app->remaining().front()), bJsonAsked);
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      // The words left over, in the order they were given.
      std::vector<std::string> left = app->remaining(true);
      std::string words;
      size_t count = 0;
      for (int i = 1; i < argc; ++i) {
        const auto it = std::find(left.begin(), left.end(), std::string(argv[i]));
        if (it == left.end()) continue;
        words += (words.empty() ? "" : " ") + *it;
        left.erase(it);
        ++count;
      }
      if (count > 0 && left.empty())
        return UsageError(std::string(count == 1 ? "The following argument was not expected: "
                                                 : "The following arguments were not expected: ") +
                              words + OptionSuggestion(*app, argc, argv),
                          bJsonAsked);
    }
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
  const std::string productionError = FinishProductionOptions(*app, argc, argv, options.command, options.production);
  if (!productionError.empty()) return UsageError(productionError, options.bJson);
  if ((options.production.boards.size() > 1 || options.production.bAllDevices) &&
      CommandTalksToBoards(options.command)) {
    const std::string error = SeveralBoardsMistake(GivenOptionNames(*app));
    if (!error.empty()) return UsageError(error, options.bJson);
  }

  CSettingLayer file;
  std::string error;
  if (!ConfigLayer(line, &options, &file, &error)) return UsageError(error, options.bJson);
  CSettingLayer commandLine = CommandLineLayer(line);
  CProductionOptions& production = options.production;
  const bool several = production.boards.size() > 1 || production.bAllDevices;
  // The boards a command line names one by one are the run's; the settings
  // are resolved as for one of them named alone, so that the command line
  // wins over the environment and the file just as in a run of one board,
  // and they give what goes with the boards (a rate, intervals, output).
  if (several) commandLine = LayerOfBoards(commandLine, production);
  if (!ResolveSettings(commandLine, EnvironmentLayer(), file, &options, &error))
    return UsageError(error, options.bJson);
  if (several) {
    for (CBoardTarget& board : production.boards) {
      board.nBaud = options.board.nBaud;
      // IDs the command line did not give come from the settings, as for one board.
      if (board.type == LINK_USB && line.Setting("usb")->count() == 0 && options.board.type == LINK_USB) {
        board.nVendorId = options.board.nVendorId;
        board.nProductId = options.board.nProductId;
      }
    }
  } else {
    // One board: the one the settings chose, wherever it came from (the
    // environment may give the IDs of a --device named here).
    production.boards = {options.board};
  }

  CParseResult result;
  result.bRun = true;
  result.bJson = options.bJson;
  result.options = options;
  return result;
}
