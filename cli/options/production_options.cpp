/*
 * Registers the multi-board and production options with CLI11, then, once parsing is done, checks
 * them and turns the repeated link options into one ordered list of boards. Registration must come
 * before parsing and after the link options and the program and write commands exist, since it
 * looks them up by name. The checks pass mistakes along as strings, where an empty string means no
 * mistake, and the first one found ends them. Two boards count as the same when their keys match,
 * while messages show a spelling in option form instead of the key.
 */
#include "cli/options/production_options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/board/link_text.h"
#include "cli/options/link_values.h"
#include "cli/output/text_format.h"
#include "platform/file_path.h"
#include "platform/resolve.h"

namespace {

/// What --record-size accepts.
constexpr int MIN_RECORD_SIZE = 1;

/// How the same board is recognised under two spellings: a resolved address,
/// a path with its links followed.
std::string BoardKey(const CBoardTarget& board) {
  // The key is only compared, never shown. With one port, a host name and the numeric address it
  // resolves to give the same key, so naming both counts as a duplicate.
  switch (board.type) {
    case LINK_ETHERNET: {
      uint32_t address = 0;
      // A name that does not resolve is no error here: its text becomes the key, so only the same
      // text with the same port matches it.
      if (!ResolveIpv4(board.strDevice, &address))
        return "udp " + board.strDevice + ":" + std::to_string(board.nUdpPort);
      return "udp " + std::to_string(address) + ":" + std::to_string(board.nUdpPort);
    }
    case LINK_SERIAL:
    case LINK_USB: {
      // Without a device path there is nothing to canonicalise. The serial number is part of the
      // key so that two boards with equal IDs but different serial numbers stay distinct.
      if (board.type == LINK_USB && board.strDevice.empty()) return board.Label() + " " + board.strSerialNumber;
      std::error_code ignored;
      // A symbolic link and the node it points to come out as one path. This overload reports
      // failure through the error code and an empty path instead of throwing; the next line then
      // falls back to the path as given.
      const std::filesystem::path canonical = std::filesystem::weakly_canonical(PathFromUtf8(board.strDevice), ignored);
      return std::string(board.Kind()) + " " + (canonical.empty() ? board.strDevice : canonical.string());
    }
    default:
      break;
  }
  return board.Label();
}

/// How the board was named on the command line, for messages.
std::string Spelling(const CBoardTarget& board) {
  switch (board.type) {
    case LINK_ETHERNET:
      return "--udp " + board.strDevice + ":" + std::to_string(board.nUdpPort);
    case LINK_SERIAL:
      return "--serial " + board.strDevice;
    default:
      break;
  }
  // The order matters: boards from --device and --serial-number carry vendor and product IDs too,
  // so the IDs may only speak for a board that has neither a path nor a serial number.
  if (!board.strDevice.empty()) return "--device " + board.strDevice;
  if (!board.strSerialNumber.empty()) return "--serial-number " + board.strSerialNumber;
  // Two 32-bit values take at most 8 hex digits each, so the longest text is 6 + 8 + 1 + 8 = 23
  // characters plus the terminator. IDs 0x4D8 and 0x3C give "--usb 4D8:3C".
  char ids[32];
  std::snprintf(ids, sizeof ids, "--usb %X:%X", board.nVendorId, board.nProductId);
  return ids;
}

/// The mistakes in `path` that show without opening it. It is opened once,
/// when the run starts (CReportFile::Open): an open here would wait for a
/// FIFO's reader, and its close would end that reader's input.
std::string CheckReportFile(const std::string& path) {
  if (path.find_first_not_of(" \t") == std::string::npos)
    return "--report: the file name is empty; give FILE, e.g. --report flash-log.jsonl";
  std::error_code error;
  if (std::filesystem::is_directory(PathFromUtf8(path), error))
    return "--report: cannot write " + path + ": Is a directory; give a file name, e.g. " + path + "/flash-log.jsonl";
  const std::filesystem::path file = PathFromUtf8(path);
  // A bare name such as "flash-log.jsonl" has an empty parent path, which would not test as a
  // directory; "." stands in for the current folder.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // A missing file is fine as long as its folder exists. For "logs/a.jsonl" without a "logs"
  // folder the message uses ENOENT directly, because these calls report through the error code and
  // not through errno.
  if (!std::filesystem::exists(file, error) && !std::filesystem::is_directory(folder, error))
    return "--report: cannot write " + path + ": " + std::strerror(ENOENT);
  return "";
}

}  // namespace

void RegisterProductionOptions(CLI::App& app, CProductionOptions& production) {
  // Each link option may be given again for another board (--device is
  // registered with the link options).
  for (const char* name : {"--usb", "--serial", "--udp", "--device", "--serial-number"}) {
    CLI::Option* link = app.get_option(name);
    // TakeLast lets a repeated option parse, and the variable bound to it gets the last value. The
    // option's results() still hold every value, which is what BoardsOfCommandLine reads.
    link->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (std::string(name) != "--device") link->description(link->get_description() + "; repeat it for more boards");
  }
  app.add_flag("--all", production.bAllDevices, "Every USB HID device with the --usb IDs, all at once")->group("Link");
  app.add_option("--report", production.strReportPath,
                 "Append one JSON line per board and run to FILE (time, link, device, file, CRC, result, duration)")
      ->type_name("FILE")
      ->group("Output");

  CLI::App* program = app.get_subcommand("program");
  program->add_flag(
      "--if-changed", production.bIfChanged,
      "Ask the board's CRC first, over the range, pieces of it and the rest of the flash; when all match FILE's, "
      "erase and program nothing");
  program->add_flag("--watch", production.bWatch,
                    "After the run, program again each time FILE is rewritten (Ctrl-C ends)");
  // Both commands bind the same fields of `production`, so later code reads one value whichever
  // command was used.
  for (const char* name : {"program", "write"}) {
    CLI::App* command = app.get_subcommand(name);
    command->add_flag(
        "--resume", production.bResume,
        "Go on where an interrupted run of FILE stopped: ask the board which records it holds, "
        "then send the rest without an erase (program gives a board holding anything else the full run; write "
        "stops there)");
    command->add_flag("--skip-blank", production.shape.bSkipBlank,
                      "Send no record whose bytes are all 0xFF (the erased flash holds them already)");
    command
        ->add_option("--record-size", production.shape.nMaxDataBytes,
                     "Re-block the records into records of up to N data bytes (1 to 40): fewer requests; "
                     "a bootloader that limits record length needs the default, FILE's own records")
        ->type_name("N");
  }
}

namespace {

// The range is checked only when the option was given, so the field's default passes whatever it
// is. Both commands are asked because each has its own option object for the shared field; 0 is
// refused, 1 accepted.
std::string RecordSizeMistake(CLI::App& app, const CProductionOptions& production) {
  const int recordSize = production.shape.nMaxDataBytes;
  const bool recordSizeGiven = app.get_subcommand("program")->get_option("--record-size")->count() > 0 ||
                               app.get_subcommand("write")->get_option("--record-size")->count() > 0;
  if (recordSizeGiven && (recordSize < MIN_RECORD_SIZE || recordSize > MAX_SHAPED_RECORD_DATA))
    return "--record-size: expected 1 to " + std::to_string(MAX_SHAPED_RECORD_DATA) +
           " data bytes per record (the most that eleven records of a request always fit), got " +
           std::to_string(recordSize);
  return "";
}

/// The boards in the order the command line names them, each value checked;
/// --usb only sets the IDs when --device names the devices.
std::string BoardsOfCommandLine(CLI::App& app, int argc, char** argv, const CProductionOptions& production,
                                std::vector<CBoardTarget>* boards) {
  CLI::Option* usb = app.get_option("--usb");
  CLI::Option* serial = app.get_option("--serial");
  CLI::Option* udp = app.get_option("--udp");
  CLI::Option* device = app.get_option("--device");
  CLI::Option* number = app.get_option("--serial-number");
  // This has to look at argv: further down, an empty --usb value stands for the default IDs, so a
  // blank one must be refused before that.
  if (usb->count() > 0 && UsbGivenBlank(argc, argv)) return USB_BLANK_ERROR;
  if (production.bAllDevices && number->count() > 0)
    return "--all takes every USB HID device with the IDs; it cannot be combined with --serial-number, which names "
           "one board";
  // Several --usb options are fine when each names a board of its own. Next to --device,
  // --serial-number or --all they would leave open which IDs apply.
  if (usb->count() > 1 && (device->count() > 0 || number->count() > 0 || production.bAllDevices))
    return std::string(production.bAllDevices ? "--all" : "--device") +
           ": give the IDs once (one --usb VID:PID, or none for the default 4D8:3C)";
  uint32_t vendorId = DEFAULT_USB_VENDOR_ID;
  uint32_t productId = DEFAULT_USB_PRODUCT_ID;
  // These shared IDs go to every --device and --serial-number board. With more than one --usb the
  // check above has ruled such boards out, so the defaults left here are not used, and the loop
  // checks each value itself.
  if (usb->count() == 1 && !usb->results().front().empty()) {
    const std::string error = CheckUsbIds(usb->results().front(), &vendorId, &productId);
    if (!error.empty()) return error;
  }
  // parse_order() lists an option once per occurrence but without its value, so this counts how
  // many values of each option have been used. For --serial A --udp B --serial C the indexes are
  // 0, 0 and 1, giving A, B, C in that order.
  std::map<const CLI::Option*, size_t> taken;
  for (const CLI::Option* given : app.parse_order()) {
    if (given != usb && given != serial && given != udp && given != device && given != number) continue;
    const std::string& value = given->results()[taken[given]++];
    CBoardTarget board;
    std::string error;
    if (given == serial) {
      error = CheckSerialDevice(value);
      board.type = LINK_SERIAL;
      board.strDevice = value;
    } else if (given == udp) {
      board.type = LINK_ETHERNET;
      error = CheckUdpTarget(value, &board.strDevice, &board.nUdpPort);
    } else if (given == device) {
      if (value.find_first_not_of(" \t") == std::string::npos)
        return "--device: the path is empty; name the node, e.g. --device /dev/hidraw2";
      board.type = LINK_USB;
      board.strDevice = value;
      board.nVendorId = vendorId;
      board.nProductId = productId;
    } else if (given == number) {
      if (value.find_first_not_of(" \t") == std::string::npos) return "--serial-number: the serial number is empty";
      board.type = LINK_USB;
      board.strSerialNumber = value;
      board.nVendorId = vendorId;
      board.nProductId = productId;
    } else {
      // Here --usb names no board, only IDs that were checked before the loop. One --usb with two
      // --device options therefore gives two boards, not three.
      if (device->count() > 0 || number->count() > 0 || production.bAllDevices) continue;
      board.type = LINK_USB;
      board.nVendorId = DEFAULT_USB_VENDOR_ID;
      board.nProductId = DEFAULT_USB_PRODUCT_ID;
      if (!value.empty()) error = CheckUsbIds(value, &board.nVendorId, &board.nProductId);
    }
    if (!error.empty()) return error;
    boards->push_back(board);
  }
  return "";
}

/// What the list of boards and the command cannot do together.
std::string BoardListMistake(const std::vector<CBoardTarget>& boards, const CProductionOptions& production) {
  // IDs given with --usb add no board under --all, and --serial-number was refused earlier, so a
  // board found here came from --serial, --udp or --device.
  if (production.bAllDevices && !boards.empty())
    return "--all takes every USB HID device with the IDs; it cannot be combined with " + Spelling(boards.front()) +
           ", which names one board";
  std::map<std::string, const CBoardTarget*> seen;
  for (const CBoardTarget& board : boards) {
    // emplace leaves an existing entry alone and returns it, so the message can show the earlier
    // spelling beside the later one. The stored pointers stay valid because the list does not
    // change during the loop.
    const auto [at, fresh] = seen.emplace(BoardKey(board), &board);
    if (!fresh)
      return "the same board is named twice (" + Spelling(*at->second) + " and " + Spelling(board) +
             "); name each board once";
  }
  return "";
}

}  // namespace

// `production` must already hold the parsed values. On a mistake its board list is left as it was,
// because the new list is built separately and moved in only after the last check.
std::string FinishProductionOptions(CLI::App& app, int argc, char** argv, Command command,
                                    CProductionOptions& production) {
  std::string error = RecordSizeMistake(app, production);
  if (!error.empty()) return error;
  std::vector<CBoardTarget> boards;
  error = BoardsOfCommandLine(app, argc, argv, production, &boards);
  if (error.empty()) error = BoardListMistake(boards, production);
  if (!error.empty()) return error;
  // The test is whether the option was given, not whether the path has text: IsProductionRun takes
  // an empty path for no report, so --report "" would otherwise be ignored without a word.
  if (app.get_option("--report")->count() > 0) {
    if (!CommandTalksToBoards(command)) return "--report: only with a command that talks to the boards";
    error = CheckReportFile(production.strReportPath);
    if (!error.empty()) return error;
  }
  // The list may be empty here, either under --all or when the command line names no board.
  production.boards = std::move(boards);
  return "";
}
