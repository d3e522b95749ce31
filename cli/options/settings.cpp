/*
 * Turns the raw strings from the command line, the environment and a config file into checked
 * values in COptions, plus one row per setting that tells its value and source. The table
 * SETTING_KEYS drives option registration, variable lookup, config-file keys and value checks
 * alike. EnvironmentLayer and ReadConfigLayer only collect strings; ResolveSettings then finds the
 * layer that wins for each setting and checks the values in use. The link is chosen first, because
 * the target, baud and board steps depend on options->board.type. A failure returns false with one
 * message in *error, and options may be partly filled by then.
 */
#include "cli/options/settings.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/board/link_text.h"
#include "cli/options/suggest.h"
#include "cli/output/text_format.h"
#include "links/serial_link.h"
#include "platform/file_path.h"

namespace {

// True for an empty string too, since the search then also finds nothing.
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// The checks of each setting's value; `name` is how its place names it.
/// The link values are checked as on the command line (cli/options/link_values.h).
bool CheckUsb(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  *error = CheckUsbIds(value, &options->board.nVendorId, &options->board.nProductId, name);
  // The checker reports success as an empty message, so a pass also clears whatever *error held
  // before.
  return error->empty();
}

// The host goes into strDevice, the field the serial device and the hidraw node also use. They
// don't overwrite each other because the Resolve functions run just the check that fits the chosen
// link.
bool CheckUdp(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  *error = CheckUdpTarget(value, &options->board.strDevice, &options->board.nUdpPort, name);
  return error->empty();
}

bool CheckRate(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  *error = CheckBaud(value, &options->board.nBaud, name);
  return error->empty();
}

bool CheckSerial(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  *error = CheckSerialDevice(value, name);
  // Stored after the check has passed, so a refused device leaves strDevice as it was.
  if (error->empty()) options->board.strDevice = value;
  return error->empty();
}

// Refuses only a blank path; whether the node exists is not looked at here.
bool CheckNode(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  if (IsBlank(value)) {
    *error = name + ": the path is empty; name the node, e.g. --device /dev/hidraw2";
    return false;
  }
  options->board.strDevice = value;
  return true;
}

bool CheckSerialNumber(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  if (IsBlank(value)) {
    *error = name + ": the serial number is empty";
    return false;
  }
  options->board.strSerialNumber = value;
  return true;
}

bool CheckTimeoutScale(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  char* end = nullptr;
  // strtod stops at the first character it can't use: "2x" leaves end on 'x' and is refused, while
  // "0.5" ends on the terminator. An overflow such as "1e400" comes back as infinity, which
  // isfinite refuses.
  const double scale = std::strtod(value.c_str(), &end);
  // NaN passes every range check and would then become an undefined interval.
  if (value.empty() || *end != '\0' || !std::isfinite(scale) || scale < MIN_TIMEOUT_SCALE ||
      scale > MAX_TIMEOUT_SCALE) {
    *error = name + ": expected a number from 0.01 to 1000, got '" + value + "'";
    return false;
  }
  options->dTimeoutScale = scale;
  return true;
}

bool CheckProgress(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  // The words match exactly, case included, so "Bar" is refused.
  const std::pair<const char*, ProgressStyle> styles[] = {{"auto", ProgressStyle::AUTO},
                                                          {"bar", ProgressStyle::BAR},
                                                          {"lines", ProgressStyle::LINES},
                                                          {"none", ProgressStyle::NONE}};
  for (const auto& [text, style] : styles) {
    if (value != text) continue;
    options->progress = style;
    return true;
  }
  *error = name + ": " + value + " not in {auto,bar,lines,none}";
  return false;
}

// The table holds these functions rather than finished strings, so text that needs a call, like
// the port example in SerialHelp, is built when the options are registered and not during static
// initialisation.
std::string UsbHelp() { return "USB HID link (the default), optionally with hexadecimal IDs [default: 4D8:3C]"; }
std::string SerialHelp() { return std::string("Serial link on DEVICE, e.g. ") + SerialPortExample(); }
std::string BaudHelp() { return "Serial rate: 9600, 19200, 38400, 57600 or 115200"; }
std::string UdpHelp() { return "UDP link to the board at HOST (IPv4 or a name), port 6234 by default"; }
std::string DeviceHelp() {
  return "USB: the board at this hidraw node (one of several with the same IDs); repeat it for more boards";
}
std::string SerialNumberHelp() { return "USB: the board with this serial-number string"; }
std::string TimeoutScaleHelp() { return "Multiply every request interval by X (slow boards)"; }
std::string ProgressHelp() {
  return "Progress on stderr: a bar on a terminal, else a line per step and per 10 % [default: auto]";
}

}  // namespace

// The order here is the order of options within a help group and of the names in the "unknown
// setting" message. A null variable means the setting can't come from the environment. The default
// text is for the help alone; the value in effect is what COptions starts with. A new entry is
// registered and accepted in the config file at once, but has no effect until one of the Resolve
// functions below handles it by name.
const CSettingKey SETTING_KEYS[] = {
    {"usb", "LOADER_USB", "Link", "[VID:PID]", nullptr, UsbHelp, CheckUsb},
    {"serial", "LOADER_SERIAL", "Link", "DEVICE", nullptr, SerialHelp, CheckSerial},
    {"baud", "LOADER_BAUD", "Link", "N", "115200", BaudHelp, CheckRate},
    {"udp", "LOADER_UDP", "Link", "HOST[:PORT]", nullptr, UdpHelp, CheckUdp},
    {"device", "LOADER_DEVICE", "Link", "PATH", nullptr, DeviceHelp, CheckNode},
    {"serial-number", "LOADER_SERIAL_NUMBER", "Link", "S", nullptr, SerialNumberHelp, CheckSerialNumber},
    {"timeout-scale", nullptr, "Output", "X", "1", TimeoutScaleHelp, CheckTimeoutScale},
    {"progress", nullptr, "Output", "auto|bar|lines|none", nullptr, ProgressHelp, CheckProgress},
};
// The header declares the array without a bound, so code that sees only the header can't work out
// its size and needs this count.
const size_t SETTING_KEY_COUNT = std::size(SETTING_KEYS);

void RegisterSettingOptions(CLI::App& app, const std::string& group, std::map<std::string, std::string>* values,
                            std::map<std::string, CLI::Option*>* options) {
  for (const CSettingKey& key : SETTING_KEYS) {
    if (group != key.szGroup) continue;
    // Indexing creates an empty entry for each option, and CLI11 keeps a reference to it. Map
    // entries don't move when others are added, but the map must outlive parsing. An entry
    // therefore doesn't show that the option was given: passed on unfiltered, the map would make
    // CSettingLayer::Has true for all of them.
    CLI::Option* option = app.add_option(std::string("--") + key.szName, (*values)[key.szName], key.help())
                              ->type_name(key.szTypeName)
                              ->group(key.szGroup);
    // Changes only what the help shows; the bound string stays empty when the option is not given.
    if (key.szDefault != nullptr) option->default_str(key.szDefault);
    (*options)[key.szName] = option;
  }
}

// For the environment, strName is the variable's name, which SourceOf fills in; for a config file
// it is the path.
std::string CSettingSource::Text() const {
  switch (origin) {
    case SettingOrigin::DEFAULT:
      return "default";
    case SettingOrigin::COMMAND_LINE:
      return "command line";
    case SettingOrigin::ENVIRONMENT:
    case SettingOrigin::CONFIG_FILE:
      break;
  }
  return strName;
}

std::string CSettingLayer::NameOf(const std::string& name) const {
  switch (source.origin) {
    case SettingOrigin::COMMAND_LINE:
      return "--" + name;
    case SettingOrigin::ENVIRONMENT:
      for (const CSettingKey& key : SETTING_KEYS)
        if (name == key.szName && key.szVariable != nullptr) return key.szVariable;
      // Reached for a key without a variable, such as "progress", which then goes by its bare
      // name. EnvironmentLayer never stores such a key.
      break;
    case SettingOrigin::CONFIG_FILE:
      return source.strName + ": " + name;
    case SettingOrigin::DEFAULT:
      break;
  }
  return name;
}

CSettingLayer EnvironmentLayer() {
  CSettingLayer layer;
  layer.source.origin = SettingOrigin::ENVIRONMENT;
  for (const CSettingKey& key : SETTING_KEYS) {
    if (key.szVariable == nullptr) continue;
    // Copied into a std::string at once, because the buffer getenv returns may change with later
    // calls that touch the environment.
    if (const char* value = std::getenv(key.szVariable)) layer.values[key.szName] = value;
  }
  return layer;
}

// Reads the whole text once and goes through it twice: a line scan for keys without a value, then
// the CLI11 parser. Items are stored as they pass, so after a failure the layer may hold the first
// few and should not be used.
bool ReadConfigLayer(const std::string& path, CSettingLayer* layer, std::string* error) {
  layer->source = CSettingSource{SettingOrigin::CONFIG_FILE, path};
  layer->values.clear();
  std::ifstream input(PathFromUtf8(path));
  if (!input) {
    *error = "cannot read the config file " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // A key alone would read as "true" (so `serial` would name the device
  // "true"): every setting needs its value.
  std::istringstream lines(text);
  // Blank and comment lines count too, so the number in the message matches what an editor shows.
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    // Section headers pass this scan; the parsed items below tell whether a setting really sits in
    // one.
    if (first == std::string::npos || line[first] == '#' || line[first] == ';' || line[first] == '[') continue;
    // One '=' anywhere is enough here; the finer syntax is left to CLI11.
    if (line.find('=') != std::string::npos) continue;
    // Trimmed on both sides for the message: "  serial \r" from a file with Windows line ends is
    // reported as 'serial'.
    std::string key = line.substr(first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r')) key.pop_back();
    *error = path + ": line " + std::to_string(number) + ": '" + key + "' has no value; write " + key + " = VALUE";
    return false;
  }
  std::istringstream config(text);
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigINI().from_config(config);
  } catch (const CLI::Error& e) {
    *error = path + ": " + e.what();
    return false;
  }
  std::vector<std::string> names;
  for (const CSettingKey& key : SETTING_KEYS) names.emplace_back(key.szName);
  for (const CLI::ConfigItem& item : items) {
    // CLI11 reports the start of a section as an item of its own.
    if (item.name == "++" || item.name == "--") continue;
    // A single parent named "default" counts as the top of the file, so "baud" under [default] is
    // accepted and "baud" under [link] is refused.
    if (!item.parents.empty() && !(item.parents.size() == 1 && item.parents[0] == "default")) {
      *error = path + ": '" + item.fullname() + "' is in a section; the settings stand at the top of the file";
      return false;
    }
    bool known = false;
    for (const std::string& name : names) known = known || name == item.name;
    if (!known) {
      std::string message = path + ": unknown setting '" + item.name + "'";
      // For example "seral" is one edit from "serial" and gets that as its hint; a word near
      // nothing gets just the list of settings.
      const std::string suggestion = ClosestMatch(item.name, names);
      if (!suggestion.empty()) message += "; did you mean '" + suggestion + "'?";
      std::string all;
      for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
      *error = message + " (settings: " + all + ")";
      return false;
    }
    if (item.inputs.size() > 1) {
      *error = path + ": " + item.name + " takes one value";
      return false;
    }
    // A key without input is kept as an empty string, so that RefuseEmpty reports it instead of
    // the setting seeming absent.
    layer->values[item.name] = item.inputs.empty() ? std::string() : item.inputs.front();
  }
  return true;
}

namespace {

/// The check of `name`'s value as `layer` gives it.
bool CheckFrom(const CSettingLayer& layer, const std::string& name, COptions* options, std::string* error) {
  // The layer must hold the name, or at() throws; callers make sure with Has or FirstWith. For
  // "baud" from the environment this calls CheckRate with "LOADER_BAUD" as the name, so the
  // message points at the variable.
  for (const CSettingKey& key : SETTING_KEYS)
    if (name == key.szName) return key.check(layer.NameOf(name), layer.values.at(name), options, error);
  return true;
}

/// The highest place that gives `name`, or nullptr.
const CSettingLayer* FirstWith(const std::vector<const CSettingLayer*>& layers, const std::string& name) {
  // Relies on the layers being sorted from highest to lowest precedence.
  for (const CSettingLayer* layer : layers)
    if (layer->Has(name)) return layer;
  return nullptr;
}

/// A value that is empty in the environment or the file: refused, since it
/// is what an unset variable gives ("LOADER_SERIAL=$PORT"), never a default.
bool RefuseEmpty(const CSettingLayer& layer, const std::string& name, std::string* error) {
  // The command line is exempt because --usb alone arrives as an empty value. Other blank values
  // given there are left to their own checks, such as CheckNode.
  if (layer.source.origin == SettingOrigin::COMMAND_LINE || !IsBlank(layer.values.at(name))) return true;
  *error = layer.NameOf(name) + " is set but empty; give a value or remove it";
  return false;
}

/// Where `name` came from when `layer` gave it: the variable's own name for
/// the environment.
CSettingSource SourceOf(const CSettingLayer* layer, const std::string& name) {
  // No layer means no place gave the setting, and a default-constructed source stands for that.
  if (layer == nullptr) return {};
  CSettingSource source = layer->source;
  // One layer covers all the variables, so its source has no name of its own until a setting is
  // picked.
  if (source.origin == SettingOrigin::ENVIRONMENT) source.strName = layer->NameOf(name);
  return source;
}

CSettingRow Row(const std::string& name, const std::string& value, const CSettingLayer* layer,
                const std::string& note = {}) {
  return CSettingRow{name, value, SourceOf(layer, name), note};
}

/// The link named by the highest place that names one.
bool ChooseLink(const std::vector<const CSettingLayer*>& layers, COptions* options, const CSettingLayer** from,
                std::string* error) {
  const std::pair<const char*, LinkType> kinds[] = {{"usb", LINK_USB}, {"serial", LINK_SERIAL}, {"udp", LINK_ETHERNET}};
  // The first layer that names a link decides and lower ones aren't examined: with --udp given,
  // LOADER_USB and LOADER_SERIAL may both be set without an error.
  for (const CSettingLayer* layer : layers) {
    std::vector<std::string> named;
    for (const auto& [key, type] : kinds) {
      if (!layer->Has(key)) continue;
      named.push_back(layer->NameOf(key));
      // Each match overwrites the type, which does no harm: with two matches the function fails
      // below.
      options->board.type = type;
    }
    if (named.empty()) continue;
    if (named.size() > 1) {
      *error = layer->source.origin == SettingOrigin::ENVIRONMENT
                   ? named[0] + " and " + named[1] + " are both set; unset one of them"
                   : named[0] + " and " + named[1] + " name two links; keep one";
      return false;
    }
    *from = layer;
    // The link's kind name serves as a setting name here, so it has to equal the key in
    // SETTING_KEYS for NameOf to find the variable.
    options->linkSource = SourceOf(layer, LinkKindName(options->board.type));
    return true;
  }
  // No place names a link, so USB applies and *from keeps the caller's null. ResolveTarget uses
  // that pointer only for serial and UDP links, which always come from a layer.
  options->board.type = LINK_USB;
  options->linkSource = CSettingSource{};
  return true;
}

// Streaming drops trailing zeros, so 1.0 reads "1" where std::to_string would give "1.000000".
std::string DefaultText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

using CLayers = std::vector<const CSettingLayer*>;

/// The link's target: the USB IDs (of the highest place that gives them,
/// --usb alone included), the serial device or the UDP address.
bool ResolveTarget(const CLayers& layers, const CSettingLayer* linkLayer, COptions* options, std::string* error) {
  const LinkType type = options->board.type;
  const std::string unused = "not used: the link is " + std::string(LinkKindName(type));
  std::vector<CSettingRow>& rows = options->settings;
  const CSettingLayer* usbLayer = nullptr;
  // An empty value selects the link but carries no IDs, so it is passed over. With --usb alone and
  // LOADER_USB=1234:5678, the link comes from the command line and the IDs from the variable.
  for (const CSettingLayer* layer : layers)
    if (layer->Has("usb") && !layer->values.at("usb").empty() && usbLayer == nullptr) usbLayer = layer;
  if (type == LINK_USB && usbLayer != nullptr && !CheckFrom(*usbLayer, "usb", options, error)) return false;
  // Built after the check, so a USB link's row shows the IDs now in options rather than the text
  // as typed.
  rows.push_back(Row("usb", UsbIdsText(options->board.nVendorId, options->board.nProductId), usbLayer,
                     type == LINK_USB ? "" : unused));

  // For a serial link, linkLayer is also the highest layer that has "serial", since no layer above
  // it names a link. The row below therefore describes the same value that is checked here. The
  // UDP step works alike.
  if (type == LINK_SERIAL && !CheckFrom(*linkLayer, "serial", options, error)) return false;
  const CSettingLayer* serialLayer = FirstWith(layers, "serial");
  rows.push_back(Row("serial", serialLayer != nullptr ? serialLayer->values.at("serial") : "", serialLayer,
                     type == LINK_SERIAL || serialLayer == nullptr ? "" : unused));
  if (type == LINK_ETHERNET && !CheckFrom(*linkLayer, "udp", options, error)) return false;
  const CSettingLayer* udpLayer = FirstWith(layers, "udp");
  rows.push_back(Row("udp", udpLayer != nullptr ? udpLayer->values.at("udp") : "", udpLayer,
                     type == LINK_ETHERNET || udpLayer == nullptr ? "" : unused));
  return true;
}

/// The baud rate goes with a serial link; given on the command line for
/// another link it is a mistake, given elsewhere it waits for one.
bool ResolveBaud(const CLayers& layers, COptions* options, std::string* error) {
  const LinkType type = options->board.type;
  const CSettingLayer* baudLayer = FirstWith(layers, "baud");
  if (baudLayer != nullptr) {
    // The layer is compared by address: the first one is the command line. A baud rate from the
    // environment or the file may stay set while another link is in use.
    if (type != LINK_SERIAL && baudLayer == layers.front()) {
      *error = "--baud requires --serial";
      return false;
    }
    if (type == LINK_SERIAL && !CheckFrom(*baudLayer, "baud", options, error)) return false;
  }
  // A serial link shows the rate in effect. For other links the row repeats the given text, which
  // has not been checked: LOADER_BAUD=fast raises no complaint on a USB link.
  options->settings.push_back(Row(
      "baud",
      type == LINK_SERIAL || baudLayer == nullptr ? std::to_string(options->board.nBaud) : baudLayer->values.at("baud"),
      baudLayer, type == LINK_SERIAL ? "" : "serial links only"));
  return true;
}

/// Which of several boards with the same IDs: by node or by serial number,
/// the higher place's choice winning.
bool ResolveBoardChoice(const CLayers& layers, COptions* options, std::string* error) {
  const LinkType type = options->board.type;
  const CSettingLayer* deviceLayer = FirstWith(layers, "device");
  const CSettingLayer* numberLayer = FirstWith(layers, "serial-number");
  // The null test matters because two absent settings would also compare equal. The conflict
  // counts only within one place; across places the higher one wins.
  if (deviceLayer != nullptr && deviceLayer == numberLayer) {
    *error = deviceLayer->NameOf("device") + " and " + deviceLayer->NameOf("serial-number") +
             " both choose the board; give one of them";
    return false;
  }
  for (const CSettingLayer* layer : {deviceLayer, numberLayer}) {
    // An absent choice is null and never equals the first layer, so it passes. Choices from the
    // environment or the file pass as well and are listed as not used when the link isn't USB.
    if (layer == layers.front() && type != LINK_USB) {
      *error = std::string(layer == deviceLayer ? "--device" : "--serial-number") +
               " chooses a USB HID board; it needs the USB link (--usb)";
      return false;
    }
  }
  // The position in the list, 0 being the command line; a lower number wins.
  const auto rank = [&layers](const CSettingLayer* layer) {
    return static_cast<size_t>(std::find(layers.begin(), layers.end(), layer) - layers.begin());
  };
  // With --serial-number on the command line and LOADER_DEVICE set, the ranks are 0 and 1, so the
  // device loses. Equal ranks can't occur, as that case was refused above.
  const bool deviceWins = deviceLayer != nullptr && (numberLayer == nullptr || rank(deviceLayer) < rank(numberLayer));
  if (type == LINK_USB && deviceWins && !CheckFrom(*deviceLayer, "device", options, error)) return false;
  // Only the winner is checked and stored, so the options never get both a node and a serial
  // number from here.
  if (type == LINK_USB && numberLayer != nullptr && !deviceWins &&
      !CheckFrom(*numberLayer, "serial-number", options, error))
    return false;
  options->settings.push_back(Row("device", deviceLayer != nullptr ? deviceLayer->values.at("device") : "", deviceLayer,
                                  deviceLayer == nullptr || (type == LINK_USB && deviceWins) ? "" : "not used"));
  options->settings.push_back(Row("serial-number",
                                  numberLayer != nullptr ? numberLayer->values.at("serial-number") : "", numberLayer,
                                  numberLayer == nullptr || (type == LINK_USB && !deviceWins) ? "" : "not used"));
  return true;
}

// These two settings don't depend on the link, so they are checked whenever a place gives them.
bool ResolveOutput(const CLayers& layers, COptions* options, std::string* error) {
  const CSettingLayer* scaleLayer = FirstWith(layers, "timeout-scale");
  if (scaleLayer != nullptr && !CheckFrom(*scaleLayer, "timeout-scale", options, error)) return false;
  // Shows the number after parsing, so "0.50" is listed as 0.5.
  options->settings.push_back(Row("timeout-scale", DefaultText(options->dTimeoutScale), scaleLayer));
  const CSettingLayer* progressLayer = FirstWith(layers, "progress");
  if (progressLayer != nullptr && !CheckFrom(*progressLayer, "progress", options, error)) return false;
  options->settings.push_back(
      Row("progress", progressLayer != nullptr ? progressLayer->values.at("progress") : "auto", progressLayer));
  return true;
}

}  // namespace

bool ResolveSettings(const CSettingLayer& commandLine, const CSettingLayer& environment, const CSettingLayer& file,
                     COptions* options, std::string* error) {
  // Highest precedence first; ResolveBaud and ResolveBoardChoice take the
  // first as the command line.
  const CLayers layers = {&commandLine, &environment, &file};
  // Comes before the link is chosen because Has counts an empty value as given. It covers settings
  // that would go unused too: an empty LOADER_UDP stops a run with --serial.
  for (const CSettingLayer* layer : layers)
    for (const auto& [name, value] : layer->values)
      if (!RefuseEmpty(*layer, name, error)) return false;
  const CSettingLayer* linkLayer = nullptr;
  if (!ChooseLink(layers, options, &linkLayer, error)) return false;
  // Rows from an earlier call would otherwise remain in front of the new ones.
  options->settings.clear();
  options->settings.push_back(CSettingRow{"link", LinkKindName(options->board.type), options->linkSource, ""});
  // Each step appends its rows, so this order is also the order of the listing, and the first
  // failure skips the rest.
  return ResolveTarget(layers, linkLayer, options, error) && ResolveBaud(layers, options, error) &&
         ResolveBoardChoice(layers, options, error) && ResolveOutput(layers, options, error);
}
