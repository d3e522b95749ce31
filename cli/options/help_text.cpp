/*
 * Builds the text that stands below the options in the loader's help. Each section is a string
 * constant filled in while the program starts, some with pieces that depend on the system, and two
 * accessors join them on first use. MakeApp in options.cpp hangs the long footer on the program
 * and the short one on each command. The accessors must not be called from another file's static
 * initialiser, because the constants here might not be constructed yet.
 */
#include "cli/options/help_text.h"

#include "cli/options/system_help.h"
#include "links/serial_link.h"

namespace {
// The lines for a stopped run are added at start-up, so the literal before them has to end its own
// line. Both footers take the table from here, which keeps them alike. Status 2 is what UsageError
// in options.cpp sets, whether the bad value came from an argument, a variable or the config file.
const std::string EXIT_STATUS_TABLE =
    "Exit status:\n"
    "  0    success\n"
    "  1    \"Verification failed\": the board's CRC differs from the image's\n"
    "  2    usage error on the command line, in the environment or in the config file\n"
    "  3    the link could not be opened, or the device was removed during the run\n"
    "  4    the firmware file was refused (the reason is printed on stderr)\n"
    "  5    the board did not answer (\"No Response from the device. Operation failed\")\n"
    "  6    doctor found something to fix\n" +
    std::string(StopStatusLines());

// Usage errors follow this split too: in text mode UsageError prints to stderr, while under --json
// it prints nothing and hands the sentence on in strError. Help under --json is refused for the
// same reason, since plain text on stdout would break a reader of JSON lines.
const std::string STREAMS =
    "Output: what a command answers (the version of version, the figures of info,\n"
    "the table of list, the settings of config, every --json event) goes to stdout;\n"
    "log sentences, progress, remarks and errors go to stderr. A failure's\n"
    "sentence is followed by a line that says what failed and what to do.\n";

// The location's length varies, so the literal breaks the line right after it. ConfigLayer picks
// the file: one named with --config is read without asking whether it exists, while the user's own
// file may be missing, and then its layer stays empty. With LOADER_BAUD=115200 and --baud 9600 the
// rate is 9600.
const std::string SETTINGS =
    "Settings: each link option also comes from the environment (LOADER_USB,\n"
    "LOADER_SERIAL, LOADER_BAUD, LOADER_UDP, LOADER_DEVICE, LOADER_SERIAL_NUMBER)\n"
    "and from the config file (--config FILE, else " +
    std::string(ConfigFileLocation()) +
    "),\n"
    "whose lines read \"key = value\" with the keys usb, serial, baud, udp, device,\n"
    "serial-number, timeout-scale and progress. The command line wins over the\n"
    "environment, the environment over the file. A link that does not come from the\n"
    "command line is named on the first line, with where it came from; 'loader\n"
    "config' shows all.\n";

// S stands for a string, N for a number and B for true or false. The compiler cannot compare this
// literal with the code that prints the events, so a key added or renamed there has to be changed
// here by hand. Two shapes need care in a reader: info prints an object without an event key, and
// in a run of several boards only the result without a board key closes the run.
const std::string JSON_KEYS =
    "JSON output (--json): one object per line on stdout, keys as follows.\n"
    "  {\"event\":\"link\",\"kind\":S,\"target\":S,\"source\":S}\n"
    "                                    first event of a command that reaches a board:\n"
    "                                    kind usb, serial or udp; source \"command line\",\n"
    "                                    \"default\", a variable's name or the config file\n"
    "  {\"event\":\"waiting\",\"kind\":S,\"target\":S,\"text\":S}\n"
    "                                    --wait: the board is not there yet\n"
    "  {\"event\":\"log\",\"text\":S}          a log sentence, as in text mode\n"
    "  {\"event\":\"version\",\"major\":N,\"minor\":N}\n"
    "                                    the bootloader version read at connect\n"
    "  {\"event\":\"step\",\"step\":S,\"state\":\"started\"}\n"
    "  {\"event\":\"step\",\"step\":S,\"state\":\"ended\",\"result\":S,\"ms\":N,\"sends\":N}\n"
    "                                    a step (connect, erase, program, verify, start)\n"
    "                                    begins and ends; result done, refused,\n"
    "                                    no_response, not_sent or disconnected\n"
    "  {\"event\":\"progress\",\"phase\":\"program\",\"lines\":N,\"total\":N,\"bytes\":N,\"rate\":N,\"percent\":N}\n"
    "                                    programming: record lines handed out of the\n"
    "                                    file's total, frame bytes sent, bytes per second;\n"
    "                                    a few per second and one at the end\n"
    "  {\"event\":\"summary\",\"bytes\":N,\"records\":N,\"requests\":N,\"start\":N,\"end\":N,\n"
    "   \"crc\":N,\"ms\":N,\"rate\":N,\"resends\":N}\n"
    "                                    program: the verified run in figures; end is the\n"
    "                                    last address of the range, rate bytes per second\n"
    "  {\"event\":\"device\",\"kind\":\"hid\",\"path\":S,\"vid\":N,\"pid\":N,\"name\":S,\n"
    "   \"serial_number\":S,\"match\":B}\n"
    "  {\"event\":\"device\",\"kind\":\"serial\",\"path\":S,\"match\":B}\n"
    "                                    list: one per device; a serial port also has vid,\n"
    "                                    pid, name, serial_number and by_id where the system\n"
    "                                    knows its adapter; match: the link settings name it\n"
    "  {\"event\":\"setting\",\"name\":S,\"value\":S,\"source\":S,\"note\":S}\n"
    "                                    config: one per setting\n"
    "  {\"event\":\"finding\",\"check\":S,\"ok\":B,\"text\":S,\"fix\":S}\n"
    "                                    doctor: one per finding\n"
    "  {\"event\":\"note\",\"text\":S}         a remark beside the log, e.g. that write\n"
    "                                    did not verify what it wrote\n"
    "  {\"event\":\"result\",\"outcome\":S,\"exit\":N,\"verified\":B,\"message\":S,\"step\":S,\n"
    "   \"detail\":S,\"link\":{...}}\n"
    "                                    last line of every run; outcome is one of\n"
    "                                    success, verification_failed, usage, link_error,\n"
    "                                    disconnected, file_refused, no_response,\n"
    "                                    interrupted, doctor_findings; verified is true\n"
    "                                    only when the board's CRC of the image range\n"
    "                                    matched the file's in this run; step is the step\n"
    "                                    that failed or was interrupted (\"\" for none);\n"
    "                                    detail what failed and what to do; link, where a\n"
    "                                    link was opened, holds its counters: requests,\n"
    "                                    sends, resends, timeouts, bytes_sent,\n"
    "                                    bytes_received, replies, ignored_replies,\n"
    "                                    crc_errors; \"records_acknowledged\":N follows\n"
    "                                    detail when programming was cut off: the records\n"
    "                                    of the file, from its first, the board took\n"
    "  info prints a single {\"start\":N,\"length\":N,\"crc\":N,\"format\":\"elf\"} instead (a result\n"
    "  object only when the file is refused).\n"
    "  Several boards, --all, --report or --watch: every event of a board carries\n"
    "  \"board\":N first, and these come beside them:\n"
    "  {\"event\":\"board\",\"board\":N,\"link\":S,\"device\":S,\"serial_number\":S}\n"
    "                                    a board's run begins (link usb, serial or udp)\n"
    "  {\"event\":\"watch\",\"state\":S,\"file\":S}\n"
    "                                    --watch: waiting, changed, refused (with a\n"
    "                                    message), incomplete, waiting_for_board, stopped\n"
    "  The result without a board key ends each run: the first failure in the table\n"
    "  (its message, step and detail), or success, with the link counters of all the\n"
    "  boards, and with --report a \"report\" key: \"written\", or why the report file\n"
    "  was not; a board whose loader ended without a result is interrupted or failed.\n"
    "  A watch ended while it waits ends with the state stopped.\n";

// Has to agree with the table in option_rules.cpp, where --all, --report and --watch are
// WHOLE_RUN. --baud is PER_BOARD there yet shared in effect, because ParseCommandLine copies the
// one resolved rate into every board. The commands listed as running once are those for which
// CommandTalksToBoards is false.
const std::string PRODUCTION =
    "Several boards (repeat --udp, --serial, --device, --serial-number, --usb; or\n"
    "  --usb VID:PID --all): each board is run by a loader process of its own, all at\n"
    "  once, with the same options (-v, --trace, --wait, --timeout-scale, --baud,\n"
    "  --config, ...); their lines begin with [N]. A table sums up (board, link,\n"
    "  result, CRC, time; what failed below it), and the exit status is that of the\n"
    "  first board in it that failed (130, 143 or 129 when a stop ended them).\n"
    "  --report FILE appends a JSON line per board and run: time, command, board,\n"
    "  link, device, serial_number, file, crc, result, exit, verified, message,\n"
    "  duration_ms, step, detail. help, config, doctor, info and list run once.\n"
    "  program --watch programs again each time FILE is rewritten and has settled (no\n"
    "  change for 300 ms, its end-of-file record there); a refused file leaves the board\n"
    "  as it is; a board that is away is waited for; Ctrl-C ends the watch.\n";

// Ports are named the way the system does: /dev/ttyUSB0, COM5.
const std::string EXAMPLES =
    std::string(
        "Examples:\n"
        "  loader program firmware.hex                 USB HID board with the default IDs\n"
        "  loader --wait 30 program firmware.hex       wait for the board to enter its bootloader\n"
        "  loader --serial ") +
    SerialPortExample() +
    " program firmware.hex --start\n"
    "  loader --udp 192.0.2.7:6234 verify firmware.hex\n" +
    EnvironmentExample() +
    "  loader --udp 192.0.2.7 --udp 192.0.2.8 --report flash.jsonl program firmware.hex\n"
    "  loader --usb 4D8:3C --all program firmware.hex --if-changed --record-size 40\n";
}  // namespace

// The newline put between two sections shows as a blank line only if the section before it ends
// its own last line, which a new section has to do as well.
const std::string& HelpFooter() {
  // Joined on the first call and kept, because MakeApp asks for it each time it builds a parser,
  // and HelpText and RegisteredOptionNames each build one of their own.
  static const std::string footer = "\n" + EXIT_STATUS_TABLE + "\n" + STREAMS + "\n" + SETTINGS + "\n" + JSON_KEYS +
                                    "\n" + PRODUCTION + "\n" + EXAMPLES;
  // The reference stays valid until static objects are destroyed at exit, so callers need no copy.
  return footer;
}

// AddCommands sets this as the footer of each command, so 'loader erase --help' ends with the exit
// statuses but without the JSON keys and examples.
const std::string& ExitStatusTable() {
  // The sentence in front holds because AddCommands calls fallthrough() on each command, which
  // passes an option the command does not know up to the program.
  static const std::string table =
      "\nLink and output options (see loader --help) may stand before or after the command.\n\n" + EXIT_STATUS_TABLE;
  return table;
}
