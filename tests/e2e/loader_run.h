#pragma once
// Running `loader` as a program in the end-to-end tests, with an
// environment of its own: nothing the person running the tests has set
// (LOADER_* variables, a config file in their home) reaches it.
#include <string>
#include <vector>

#include "tests/support/board_sim.h"

/// Bound for one loader run; a correct run takes well under a second or two.
constexpr int LOADER_RUN_LIMIT_MS = 60000;

/// What one run of the loader printed, and how it ended.
struct CLoaderRun {
  int nStatus = -1;
  std::string strOut;
  std::string strErr;
  std::vector<std::string> OutLines() const { return SplitLines(strOut); }
  std::vector<std::string> ErrLines() const { return SplitLines(strErr); }
  std::string LastOutLine() const { return Last(OutLines()); }
  std::string LastErrLine() const { return Last(ErrLines()); }

 private:
  static std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }
};

/// The changes that give a child loader a clean environment, then `extra`.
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

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Runs the loader with `args` to its end; `environment` as for LoaderEnvironment.
inline CLoaderRun RunLoader(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
  CChildProcess process;
  CLoaderRun run;
  if (!process.Start(Concat({LOADER_CLI_PATH}, args), LoaderEnvironment(environment))) return run;
  run.nStatus = process.Wait(LOADER_RUN_LIMIT_MS);
  run.strOut = process.Out();
  run.strErr = process.Err();
  return run;
}

/// Starts the loader with `args` and leaves it running.
inline bool StartLoader(CChildProcess& process, const std::vector<std::string>& args,
                        const std::vector<std::string>& environment = {}) {
  return process.Start(Concat({LOADER_CLI_PATH}, args), LoaderEnvironment(environment));
}
