#include "cli/options/settings.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/board/link_text.h"
#include "cli/options/suggest.h"
#include "cli/output/text_format.h"
#include "links/serial_link.h"
#include "platform/file_path.h"

const CSettingKey SETTING_KEYS[] = {
    {"usb", "LOADER_USB"},      {"serial", "LOADER_SERIAL"}, {"baud", "LOADER_BAUD"},
    {"udp", "LOADER_UDP"},      {"device", "LOADER_DEVICE"}, {"serial-number", "LOADER_SERIAL_NUMBER"},
    {"timeout-scale", nullptr}, {"progress", nullptr},
};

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
    if (const char* value = std::getenv(key.szVariable)) layer.values[key.szName] = value;
  }
  return layer;
}

bool ReadConfigLayer(const std::string& path, CSettingLayer* layer, std::string* error) {
  layer->source = CSettingSource{SettingOrigin::CONFIG_FILE, path};
  layer->values.clear();
  std::ifstream input(PathFromUtf8(path));
  if (!input) {
    *error = "cannot read the config file " + path + ": " + FileReadErrorText(path, errno);
    return false;
  }
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigINI().from_config(input);
  } catch (const CLI::Error& e) {
    *error = path + ": " + e.what();
    return false;
  }
  std::vector<std::string> names;
  for (const CSettingKey& key : SETTING_KEYS) names.emplace_back(key.szName);
  for (const CLI::ConfigItem& item : items) {
    // CLI11 reports the start of a section as an item of its own.
    if (item.name == "++" || item.name == "--") continue;
    if (!item.parents.empty() && !(item.parents.size() == 1 && item.parents[0] == "default")) {
      *error = path + ": '" + item.fullname() + "' is in a section; the settings stand at the top of the file";
      return false;
    }
    bool known = false;
    for (const std::string& name : names) known = known || name == item.name;
    if (!known) {
      std::string message = path + ": unknown setting '" + item.name + "'";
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
    layer->values[item.name] = item.inputs.empty() ? std::string() : item.inputs.front();
  }
  return true;
}

namespace {

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

/// The checks of each setting's value; `name` is how its place names it.
bool CheckUsb(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  if (!ParseUsbIds(value, &options->nVendorId, &options->nProductId)) {
    *error = name + ": expected hexadecimal VID:PID, e.g. 4D8:3C, got \"" + value + "\"";
    return false;
  }
  return true;
}

bool CheckUdp(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  if (IsBlank(value)) {
    *error = name + ": the board's address is empty; give HOST[:PORT], e.g. --udp 192.0.2.7";
    return false;
  }
  if (value.find('[') != std::string::npos || std::count(value.begin(), value.end(), ':') > 1) {
    *error = name + ": the board's address must be IPv4 (HOST[:PORT]), got \"" + value + "\"";
    return false;
  }
  if (!ParseUdpTarget(value, &options->strUdpHost, &options->nUdpPort)) {
    *error = name + ": expected HOST[:PORT] with a port of 1 to 65535, got \"" + value + "\"";
    return false;
  }
  return true;
}

bool CheckBaud(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  char* end = nullptr;
  const unsigned long baud = std::strtoul(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || CSerialLink::BaudIndexOf(static_cast<uint32_t>(baud)) < 0 ||
      baud > 0xFFFFFFFFul) {
    *error = name + ": " + value + " not in {9600,19200,38400,57600,115200}";
    return false;
  }
  options->nBaud = static_cast<uint32_t>(baud);
  return true;
}

bool CheckTimeoutScale(const std::string& name, const std::string& value, COptions* options, std::string* error) {
  char* end = nullptr;
  const double scale = std::strtod(value.c_str(), &end);
  // NaN passes every range check and would then become an undefined interval.
  if (value.empty() || *end != '\0' || !std::isfinite(scale) || scale < MIN_TIMEOUT_SCALE ||
      scale > MAX_TIMEOUT_SCALE) {
    *error = name + ": expected a number from 0.01 to 1000";
    return false;
  }
  options->dTimeoutScale = scale;
  return true;
}

bool CheckProgress(const std::string& name, const std::string& value, COptions* options, std::string* error) {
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

/// The highest place that gives `name`, or nullptr.
const CSettingLayer* FirstWith(const std::vector<const CSettingLayer*>& layers, const std::string& name) {
  for (const CSettingLayer* layer : layers)
    if (layer->Has(name)) return layer;
  return nullptr;
}

/// A value that is empty in the environment or the file: refused, since it
/// is what an unset variable gives ("LOADER_SERIAL=$PORT"), never a default.
bool RefuseEmpty(const CSettingLayer& layer, const std::string& name, std::string* error) {
  if (layer.source.origin == SettingOrigin::COMMAND_LINE || !IsBlank(layer.values.at(name))) return true;
  *error = layer.NameOf(name) + " is set but empty; give a value or remove it";
  return false;
}

/// Where `name` came from when `layer` gave it: the variable's own name for
/// the environment.
CSettingSource SourceOf(const CSettingLayer* layer, const std::string& name) {
  if (layer == nullptr) return {};
  CSettingSource source = layer->source;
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
  for (const CSettingLayer* layer : layers) {
    std::vector<std::string> named;
    for (const auto& [key, type] : kinds) {
      if (!layer->Has(key)) continue;
      named.push_back(layer->NameOf(key));
      options->linkType = type;
    }
    if (named.empty()) continue;
    if (named.size() > 1) {
      *error = layer->source.origin == SettingOrigin::ENVIRONMENT
                   ? named[0] + " and " + named[1] + " are both set; unset one of them"
                   : named[0] + " and " + named[1] + " name two links; keep one";
      return false;
    }
    *from = layer;
    options->linkSource = SourceOf(layer, LinkKindName(options->linkType));
    return true;
  }
  options->linkType = LINK_USB;
  options->linkSource = CSettingSource{};
  return true;
}

std::string DefaultText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

using CLayers = std::vector<const CSettingLayer*>;

/// The link's target: the USB IDs (of the highest place that gives them,
/// --usb alone included), the serial device or the UDP address.
bool ResolveTarget(const CLayers& layers, const CSettingLayer* linkLayer, COptions* options, std::string* error) {
  const LinkType type = options->linkType;
  const std::string unused = "not used: the link is " + std::string(LinkKindName(type));
  std::vector<CSettingRow>& rows = options->settings;
  const CSettingLayer* usbLayer = nullptr;
  for (const CSettingLayer* layer : layers)
    if (layer->Has("usb") && !layer->values.at("usb").empty() && usbLayer == nullptr) usbLayer = layer;
  if (type == LINK_USB && usbLayer != nullptr &&
      !CheckUsb(usbLayer->NameOf("usb"), usbLayer->values.at("usb"), options, error))
    return false;
  rows.push_back(
      Row("usb", UsbIdsText(options->nVendorId, options->nProductId), usbLayer, type == LINK_USB ? "" : unused));

  if (type == LINK_SERIAL) options->strSerialDevice = linkLayer->values.at("serial");
  const CSettingLayer* serialLayer = FirstWith(layers, "serial");
  rows.push_back(Row("serial", serialLayer != nullptr ? serialLayer->values.at("serial") : "", serialLayer,
                     type == LINK_SERIAL || serialLayer == nullptr ? "" : unused));
  if (type == LINK_ETHERNET && !CheckUdp(linkLayer->NameOf("udp"), linkLayer->values.at("udp"), options, error))
    return false;
  const CSettingLayer* udpLayer = FirstWith(layers, "udp");
  rows.push_back(Row("udp", udpLayer != nullptr ? udpLayer->values.at("udp") : "", udpLayer,
                     type == LINK_ETHERNET || udpLayer == nullptr ? "" : unused));
  return true;
}

/// The baud rate goes with a serial link; given on the command line for
/// another link it is a mistake, given elsewhere it waits for one.
bool ResolveBaud(const CLayers& layers, COptions* options, std::string* error) {
  const LinkType type = options->linkType;
  const CSettingLayer* baudLayer = FirstWith(layers, "baud");
  if (baudLayer != nullptr) {
    if (type != LINK_SERIAL && baudLayer == layers.front()) {
      *error = "--baud requires --serial";
      return false;
    }
    if (type == LINK_SERIAL && !CheckBaud(baudLayer->NameOf("baud"), baudLayer->values.at("baud"), options, error))
      return false;
  }
  options->settings.push_back(
      Row("baud",
          type == LINK_SERIAL || baudLayer == nullptr ? std::to_string(options->nBaud) : baudLayer->values.at("baud"),
          baudLayer, type == LINK_SERIAL ? "" : "serial links only"));
  return true;
}

/// Which of several boards with the same IDs: by node or by serial number,
/// the higher place's choice winning.
bool ResolveBoardChoice(const CLayers& layers, COptions* options, std::string* error) {
  const LinkType type = options->linkType;
  const CSettingLayer* deviceLayer = FirstWith(layers, "device");
  const CSettingLayer* numberLayer = FirstWith(layers, "serial-number");
  if (deviceLayer != nullptr && deviceLayer == numberLayer) {
    *error = deviceLayer->NameOf("device") + " and " + deviceLayer->NameOf("serial-number") +
             " both choose the board; give one of them";
    return false;
  }
  for (const CSettingLayer* layer : {deviceLayer, numberLayer}) {
    if (layer == layers.front() && type != LINK_USB) {
      *error = std::string(layer == deviceLayer ? "--device" : "--serial-number") +
               " chooses a USB HID board; it needs the USB link (--usb)";
      return false;
    }
  }
  const auto rank = [&layers](const CSettingLayer* layer) {
    return static_cast<size_t>(std::find(layers.begin(), layers.end(), layer) - layers.begin());
  };
  const bool deviceWins = deviceLayer != nullptr && (numberLayer == nullptr || rank(deviceLayer) < rank(numberLayer));
  if (type == LINK_USB && deviceWins) options->strHidDevice = deviceLayer->values.at("device");
  if (type == LINK_USB && numberLayer != nullptr && !deviceWins)
    options->strHidSerialNumber = numberLayer->values.at("serial-number");
  options->settings.push_back(Row("device", deviceLayer != nullptr ? deviceLayer->values.at("device") : "", deviceLayer,
                                  deviceLayer == nullptr || (type == LINK_USB && deviceWins) ? "" : "not used"));
  options->settings.push_back(Row("serial-number",
                                  numberLayer != nullptr ? numberLayer->values.at("serial-number") : "", numberLayer,
                                  numberLayer == nullptr || (type == LINK_USB && !deviceWins) ? "" : "not used"));
  return true;
}

bool ResolveOutput(const CLayers& layers, COptions* options, std::string* error) {
  const CSettingLayer* scaleLayer = FirstWith(layers, "timeout-scale");
  if (scaleLayer != nullptr &&
      !CheckTimeoutScale(scaleLayer->NameOf("timeout-scale"), scaleLayer->values.at("timeout-scale"), options, error))
    return false;
  options->settings.push_back(Row("timeout-scale", DefaultText(options->dTimeoutScale), scaleLayer));
  const CSettingLayer* progressLayer = FirstWith(layers, "progress");
  if (progressLayer != nullptr &&
      !CheckProgress(progressLayer->NameOf("progress"), progressLayer->values.at("progress"), options, error))
    return false;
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
  for (const CSettingLayer* layer : layers)
    for (const auto& [name, value] : layer->values)
      if (!RefuseEmpty(*layer, name, error)) return false;
  const CSettingLayer* linkLayer = nullptr;
  if (!ChooseLink(layers, options, &linkLayer, error)) return false;
  options->settings.clear();
  options->settings.push_back(CSettingRow{"link", LinkKindName(options->linkType), options->linkSource, ""});
  return ResolveTarget(layers, linkLayer, options, error) && ResolveBaud(layers, options, error) &&
         ResolveBoardChoice(layers, options, error) && ResolveOutput(layers, options, error);
}
