#pragma once
// What keeps the settings of the person running the tests (LOADER_*
// variables, a config file in their home) away from the loader under test,
// in a child process or in the test's own when it parses a command line.
#include <string>
#include <vector>

/// The changes that give the loader a clean environment, then `extra`.
inline std::vector<std::string> LoaderEnvironment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment = {"LOADER_USB",
                                          "LOADER_SERIAL",
                                          "LOADER_BAUD",
                                          "LOADER_UDP",
                                          "LOADER_DEVICE",
                                          "LOADER_SERIAL_NUMBER",
                                          "XDG_CONFIG_HOME=/nonexistent/loader-tests/config",
                                          "HOME=/nonexistent/loader-tests"};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}
