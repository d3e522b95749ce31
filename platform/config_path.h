#pragma once
#include <string>

/// The folder of the user's own settings for `loader`: Linux
/// $XDG_CONFIG_HOME/loader, or ~/.config/loader when that is not set (or not
/// an absolute path); Windows %APPDATA%\loader. Empty when neither can be
/// told (no home folder). The folder need not exist.
std::string UserConfigFolder();

/// The file `name` in UserConfigFolder(), joined with the system's
/// separator; empty when there is no such folder.
std::string UserConfigFile(const std::string& name);
