#include "platform/config_path.h"

#include <cstdlib>

std::string UserConfigFolder() {
  // The XDG base directory rules: a relative value is invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/loader";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/loader";
  return {};
}

std::string UserConfigFile(const std::string& name) {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? std::string() : folder + "/" + name;
}
