#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options/link_values.h"
#include "cli/options/production_options.h"
#include "image/image_format.h"
#include "protocol/commands.h"

/// The command's name as it is typed ("program"); empty for NONE.
const char* CommandName(Command command);

/// How progress is shown on stderr (JSON mode: whether progress events are written).
enum class ProgressStyle {
  AUTO,   ///< a bar on a terminal, plain lines otherwise
  BAR,    ///< a line redrawn in place
  LINES,  ///< a line per step and one at every 10 %
  NONE,
};

constexpr const char* DEFAULT_HID_SYSFS_ROOT = "/sys/class/hidraw";
constexpr const char* DEFAULT_HID_DEV_ROOT = "/dev";
/// --timeout-scale may stretch or shrink intervals within this range.
constexpr double MIN_TIMEOUT_SCALE = 0.01;
constexpr double MAX_TIMEOUT_SCALE = 1000.0;
/// --wait SECONDS at most (about 11.5 days; 0 waits without end).
constexpr double MAX_WAIT_SECONDS = 1e6;
/// The name of the config file in the user's config folder.
constexpr const char* CONFIG_FILE_NAME = "config.ini";

/// Where a setting came from, from the lowest precedence to the highest.
enum class SettingOrigin { DEFAULT, CONFIG_FILE, ENVIRONMENT, COMMAND_LINE };

struct CSettingSource {
  SettingOrigin origin = SettingOrigin::DEFAULT;
  std::string strName;  ///< the variable ("LOADER_SERIAL") or the config file's path; empty otherwise
  /// How `loader config` and the link line name it: "default", "command line",
  /// "LOADER_SERIAL", or the file's path.
  std::string Text() const;
};

/// One setting in effect, as `loader config` prints it.
struct CSettingRow {
  std::string strName;   ///< "serial", "baud", ...
  std::string strValue;  ///< empty: not set
  CSettingSource source;
  std::string strNote;  ///< e.g. "not used: the link is UDP"
};

/// Everything the command line, the environment and the config file say,
/// checked and with defaults filled in.
struct COptions {
  Command command = Command::NONE;
  std::string strFile;  ///< firmware file of program, write, verify and info
  /// --format and --address: how strFile is read (told from its content by default).
  CImageInput input;
  std::string strHelpTopic;  ///< help COMMAND: the command; empty for the main help
  /// The name that messages give the file (--file-name, which a production
  /// run gives the child that loads its private copy); empty: strFile.
  std::string strFileName;
  /// The board's number in a production run of several (--board-number,
  /// given to each child): its trace lines begin with "[n] "; 0 otherwise.
  int nBoardNumber = 0;

  /// The board of the settings: the link the highest place names (USB when
  /// none does), its target, and what picks the board out.
  CBoardTarget board;
  CSettingSource linkSource;  ///< where the link (its kind and target) came from
  std::string strHidSysfsRoot = DEFAULT_HID_SYSFS_ROOT;
  std::string strHidDevRoot = DEFAULT_HID_DEV_ROOT;
  bool bHidRootsGiven = false;  ///< --hid-sysfs-root or --hid-dev-root was given
  std::string strSystemRoot;    ///< doctor: where /etc, /usr, /proc, /run, /dev and /sys are ("" is /)

  bool bWait = false;
  double dWaitSeconds = 0;  ///< with bWait: how long to wait for the board; 0 without end

  bool bQuiet = false;
  bool bJson = false;
  ProgressStyle progress = ProgressStyle::AUTO;
  int nVerbosity = 0;        ///< -v 1: steps with timing; -vv 2: also every frame
  std::string strTraceFile;  ///< --trace FILE: every frame into FILE
  bool bStart = false;       ///< program: run the application after a verified run
  double dTimeoutScale = 1.0;

  std::string strConfigFile;          ///< the config file asked for or looked for; empty when none can be
  bool bConfigFileGiven = false;      ///< --config named it
  bool bConfigFileRead = false;       ///< it existed and was read
  std::vector<CSettingRow> settings;  ///< for `loader config`
  /// `loader config` only: what is wrong with the settings it still shows
  /// (a place that names two links); other commands refuse such settings.
  std::string strSettingsProblem;

  /// Several boards, reports, shaped records, watching (cli/options/production_options.h).
  CProductionOptions production;

  /// One child loader per board: a production run (several boards, --all,
  /// a report, a watch) of a command that talks to boards.
  bool IsProductionRun() const { return CommandTalksToBoards(command) && production.IsProductionRun(); }
  /// The file as messages name it.
  const std::string& ShownFile() const { return strFileName.empty() ? strFile : strFileName; }
};

/// What parsing the command line came to.
struct CParseResult {
  bool bRun = false;     ///< false: nothing to run; exit with nExitStatus
  int nExitStatus = 0;   ///< 0 after --help / --version, 2 after a usage error
  std::string strError;  ///< the usage error, already printed unless bJson
  bool bJson = false;    ///< --json was asked for (also when parsing failed)
  COptions options;
};

/// Parses argv, then takes what the command line leaves open from the
/// environment (LOADER_USB, LOADER_SERIAL, LOADER_BAUD, LOADER_UDP,
/// LOADER_DEVICE, LOADER_SERIAL_NUMBER) and then from the config file
/// (--config FILE, else config.ini in the user's config folder). Help and
/// version texts and (outside JSON mode) usage errors are printed here; the
/// caller reports a usage error as a JSON result.
CParseResult ParseCommandLine(int argc, char** argv);

/// The help of `topic` (a command, or "" for the whole program), as `loader
/// help TOPIC` prints it; empty for an unknown topic.
std::string HelpText(const std::string& topic);

/// The long name of every option the command line knows ("--baud"), the
/// commands' own included.
std::vector<std::string> RegisteredOptionNames();
