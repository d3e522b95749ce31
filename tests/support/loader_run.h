#pragma once
// Running `loader` (or another of the project's programs) to its end in the
// tests, with an environment of its own: nothing the person running the
// tests has set (LOADER_* variables, a config file in their home) reaches it.
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/loader_environment.h"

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

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Runs `argv` to its end, or for `limitMs` at the most; `environment` as
/// for LoaderEnvironment.
inline CLoaderRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                             int limitMs = LOADER_RUN_LIMIT_MS) {
  CChildProcess process;
  CLoaderRun run;
  if (!process.Start(argv, LoaderEnvironment(environment))) return run;
  run.nStatus = process.Wait(limitMs);
  run.strOut = process.Out();
  run.strErr = process.Err();
  return run;
}

/// Runs the loader with `args` to its end; `environment` as for LoaderEnvironment.
inline CLoaderRun RunLoader(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
  return RunProgram(Concat({LOADER_CLI_PATH}, args), environment);
}

/// Starts the loader with `args` and leaves it running.
inline bool StartLoader(CChildProcess& process, const std::vector<std::string>& args,
                        const std::vector<std::string>& environment = {}) {
  return process.Start(Concat({LOADER_CLI_PATH}, args), LoaderEnvironment(environment));
}
