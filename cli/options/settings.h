#pragma once
// The settings that may come from three places, and which one wins: the
// command line over the environment, the environment over the config file,
// the config file over the defaults.
#include <map>
#include <string>

#include "cli/options/options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

/// One setting that the command line, the environment and the config file
/// may give: its option, its variable, and the one check of its value.
struct CSettingKey {
  const char* szName;      ///< the option's long name and the config file's key: "serial"
  const char* szVariable;  ///< its environment variable, or nullptr: "LOADER_SERIAL"
  const char* szGroup;     ///< the option's group in the help
  const char* szTypeName;  ///< what the help shows for the value: "N"
  const char* szDefault;   ///< the default the help shows, or nullptr
  std::string (*help)();   ///< the option's help line
  /// Checks `value`, as `place` names it ("--baud", "LOADER_BAUD",
  /// "PATH: baud"), and puts it into `options`; false with the usage error.
  bool (*check)(const std::string& place, const std::string& value, COptions* options, std::string* error);
};

/// Every such setting.
extern const CSettingKey SETTING_KEYS[];
extern const size_t SETTING_KEY_COUNT;

/// Registers the option of each setting of `group` on `app`, its value
/// bound to `(*values)[name]`; the options by name in `*options`.
void RegisterSettingOptions(CLI::App& app, const std::string& group, std::map<std::string, std::string>* values,
                            std::map<std::string, CLI::Option*>* options);

/// The values one place gives, by setting name.
struct CSettingLayer {
  CSettingSource source;
  std::map<std::string, std::string> values;
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  /// How this place names `name` in a message: "--serial", "LOADER_SERIAL"
  /// or "PATH: serial".
  std::string NameOf(const std::string& name) const;
};

/// The environment variables of SETTING_KEYS that are set (also when empty:
/// an empty value is refused, never taken for "not set").
CSettingLayer EnvironmentLayer();

/// Reads the config file at `path` (INI or TOML: "key = value" lines, '#'
/// comments). False with `error` set when it cannot be read, holds a key
/// that is no setting, or has sections.
bool ReadConfigLayer(const std::string& path, CSettingLayer* layer, std::string* error);

/// Sets the link, its target and the other settings of `options` from the
/// three places, checking each value; `commandLine` holds the values given
/// on the command line ("usb" empty for --usb alone). Fills options->settings
/// for `loader config`. False with `error` (a usage error) when a value is
/// refused or two places within one name different links.
bool ResolveSettings(const CSettingLayer& commandLine, const CSettingLayer& environment, const CSettingLayer& file,
                     COptions* options, std::string* error);
