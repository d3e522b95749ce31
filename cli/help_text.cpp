/*
 * Builds the two texts that ParseCommandLine hangs on the CLI11 application: the long footer of
 * the program's help and the short footer of each command's help. The constants are set up during
 * static initialisation, in the order they stand here, and the two functions join them on first
 * call. The exit status table goes into both texts, so an edit to it shows in each. Scripts rely
 * on these texts, yet nothing ties them to the code that returns the statuses or prints the JSON:
 * change both sides together.
 */
#include "cli/help_text.h"

#include "links/serial_link.h"

namespace {
// Status 2 is the number UsageError in cli/options.cpp sets, so the two must agree. The text ends
// with a newline, so the extra "\n" that HelpFooter adds after it gives one blank line between
// sections.
const std::string EXIT_STATUS_TABLE =
    "Exit status:\n"
    "  0  success\n"
    "  1  \"Verification failed\": the board's CRC differs from the image's\n"
    "  2  usage error on the command line\n"
    "  3  the link could not be opened, or the device was removed during the run\n"
    "  4  the HEX file was refused (the reason is printed on stderr)\n"
    "  5  the board did not answer (\"No Response from the device. Operation failed\")\n";

// S, N and B stand for a string, a number and true or false. JSON numbers are decimal, so the
// vendor ID written 4D8 on the command line reads 1240 here (4*256 + 13*16 + 8), and the product
// ID 3C reads 60.
const std::string JSON_KEYS =
    "JSON output (--json): one object per line on stdout, keys as follows.\n"
    "  {\"event\":\"log\",\"text\":S}          a log sentence, as in text mode\n"
    "  {\"event\":\"version\",\"major\":N,\"minor\":N}\n"
    "                                    the bootloader version read at connect\n"
    "  {\"event\":\"progress\",\"phase\":\"program\",\"lines\":N,\"total\":N,\"bytes\":N,\"rate\":N}\n"
    "                                    programming: record lines handed out of the\n"
    "                                    file's total, frame bytes sent, bytes per second;\n"
    "                                    a few per second and one at the end\n"
    "  {\"event\":\"device\",\"kind\":\"hid\",\"path\":S,\"vid\":N,\"pid\":N,\"name\":S}\n"
    "  {\"event\":\"device\",\"kind\":\"serial\",\"path\":S}\n"
    "                                    list: one per device; a serial port also has\n"
    "                                    vid, pid and name where the system knows its adapter\n"
    "  {\"event\":\"note\",\"text\":S}         a remark beside the log, e.g. that write\n"
    "                                    did not verify what it wrote\n"
    "  {\"event\":\"result\",\"outcome\":S,\"exit\":N,\"verified\":B,\"message\":S}\n"
    "                                    last line of every run; outcome is one of\n"
    "                                    success, verification_failed, usage, link_error,\n"
    "                                    disconnected, file_refused, no_response;\n"
    "                                    verified is true only when the board's CRC of the\n"
    "                                    image range matched the file's in this run\n"
    "  info prints a single {\"start\":N,\"length\":N,\"crc\":N} instead (a result\n"
    "  object only when the file is refused).\n"
    "  Several boards, --all, --report or --watch: every event of a board carries\n"
    "  \"board\":N first, and these come beside them:\n"
    "  {\"event\":\"board\",\"board\":N,\"link\":S,\"device\":S,\"serial_number\":S}\n"
    "                                    a board's run begins (link usb, serial or udp)\n"
    "  {\"event\":\"watch\",\"state\":S,\"file\":S}\n"
    "                                    --watch: waiting, changed, refused (with a\n"
    "                                    message), incomplete, waiting_for_board, stopped\n"
    "  The result without a board key ends each run: the first failure in the table,\n"
    "  or success; a board whose loader ended without a result is interrupted or failed.\n"
    "  A watch ended while it waits ends with the state stopped.\n";

// The 130 named here is one of the three statuses that IsInterruptExitStatus recognises.
const std::string PRODUCTION =
    "Several boards (repeat --udp, --serial, --device, --usb; or --usb VID:PID --all):\n"
    "  each board is run by a loader process of its own, all at once; a table sums up\n"
    "  (board, link, result, CRC, time), and the exit status is that of the first board\n"
    "  in it that failed (130 when Ctrl-C stopped them). --report FILE appends a JSON\n"
    "  line per board and run: time, command, board, link, device, serial_number, file,\n"
    "  crc, result, exit, verified, message, duration_ms.\n"
    "  program --watch programs again each time FILE is rewritten and has settled (no\n"
    "  change for 300 ms, its end-of-file record there); a refused file leaves the board\n"
    "  as it is; a board that is away is waited for; Ctrl-C ends the watch.\n";

// Wrapping the first literal in std::string makes each + a string concatenation, since two C
// strings cannot be added. SerialPortExample() runs during static initialisation, so it must not
// depend on objects that another source file sets up at run time. Port 6234 in the first UDP
// example equals DEFAULT_UDP_PORT, which the next example gets by leaving the port out.
const std::string EXAMPLES = std::string(
                                  "Examples:\n"
                                  "  loader program firmware.hex                 USB HID board with the default IDs\n"
                                  "  loader --serial ") +
                              SerialPortExample() +
                              " program firmware.hex --start\n"
                              "  loader --udp 192.0.2.7:6234 verify firmware.hex\n"
                              "  loader --udp 192.0.2.7 --udp 192.0.2.8 --report flash.jsonl program firmware.hex\n"
                              "  loader --usb 4D8:3C --all program firmware.hex --if-changed --record-size 40\n";
}  // namespace

// Must not be called before static initialisation is over, because the four parts are built then;
// ParseCommandLine calls it from main.
const std::string& HelpFooter() {
  static const std::string footer = "\n" + EXIT_STATUS_TABLE + "\n" + JSON_KEYS + "\n" + PRODUCTION + "\n" + EXAMPLES;
  return footer;
}

// The opening sentence is there because a command's own help lists only that command's options,
// while fallthrough() in ParseCommandLine lets the link and output options follow the command too.
const std::string& ExitStatusTable() {
  static const std::string table =
      "\nLink and output options (see loader --help) may stand before or after the command.\n\n" + EXIT_STATUS_TABLE;
  return table;
}
