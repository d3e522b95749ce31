// The application object and the program's entry point.
#include "ui/loader_app.h"

#include <wx/filename.h>
#include <wx/image.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "links/serial_link.h"
#include "platform/file_prompt.h"
#include "platform/message_box.h"
#include "ui/app_entry.h"
#include "ui/desktop_prompts.h"
#include "ui/gui_arguments.h"
#include "ui/loader_dlg.h"
#include "ui/native_look.h"

wxIMPLEMENT_APP_NO_MAIN(CLoaderApp);

namespace {

constexpr int EXIT_USAGE = 2;

/// %s stands for the serial port example of the system.
constexpr const char* USAGE =
    "Usage: loader-gui [OPTION]... [FILE]\n"
    "Opens the dialog that programs a firmware image into a board's flash\n"
    "through its bootloader, over USB HID, a serial port or UDP.\n"
    "\n"
    "The dialog shows the USB settings (VID and PID). A board on a serial port\n"
    "or on the network is chosen here instead; Connect then uses that link:\n"
    "  --udp HOST[:PORT]  the board at HOST (IPv4 or a name), port 6234 by default\n"
    "  --serial DEVICE    the board on DEVICE, e.g. %s\n"
    "  --baud N           with --serial: 9600, 19200, 38400, 57600 or 115200\n"
    "                     (default 115200)\n"
    "  --usb VID:PID      USB HID with these hexadecimal IDs (default 4D8:3C)\n"
    "Without them the dialog starts on USB HID, with the IDs shown in it.\n"
    "\n"
    "With FILE, the dialog loads that file, as Load Hex File would, as soon\n"
    "as the board has answered Connect. A file dropped onto the dialog is\n"
    "loaded the same way whenever Load Hex File is enabled. Intel HEX, ELF\n"
    "and S-record files are told from their content; a .bin file is a raw\n"
    "binary placed at the start of the flash window.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n";

/// Status of the process: 1 until OnInit runs (the toolkit could not start,
/// for instance without a display, and has said why), then 0 or EXIT_USAGE.
int g_nExitStatus = 1;

}  // namespace

bool CLoaderApp::OnInit() {
  g_nExitStatus = 0;
  wxInitAllImageHandlers();
  // GTK has taken its own options out of argv by now.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
  CGuiArguments arguments;
  std::string error;
  if (!ParseGuiArguments(args, &arguments, &error)) {
    ReportUsageError(error);
    g_nExitStatus = EXIT_USAGE;
    return false;
  }
  wxString hexFile = wxString::FromUTF8(arguments.strHexFile);
  if (!hexFile.empty()) {
    // The log then names the file in full, wherever the program was started.
    wxFileName name(hexFile);
    name.MakeAbsolute();
    hexFile = name.GetFullPath();
  }

  ShowIconsInMessageBoxes();
  SetMessageBoxHandler(ShowLinkMessage);
  std::fprintf(stderr, "loader-gui: the dialog uses %s\n", StartupLinkText(arguments.link).c_str());
  SetOpenFilePrompt(PromptForHexFile);
  {
    CLoaderDlg dialog(nullptr);
    dialog.SetStartupLink(arguments.link);
    if (!hexFile.empty()) dialog.SetStartupHexFile(hexFile);
    SetTopWindow(&dialog);
    dialog.ShowModal();
    SetTopWindow(nullptr);
  }
  // The dialog, and with it the engine and its worker, is gone.
  SetMessageBoxHandler({});
  SetOpenFilePrompt({});
  return false;
}

int main(int argc, char** argv) {
  // --help and --version are answered before the toolkit starts, so that
  // they work without a display.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::string usage = USAGE;
      usage.replace(usage.find("%s"), 2, SerialPortExample());
      ShowStartupText(usage + UsageSystemNotes());
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      ShowStartupText(std::string("loader-gui ") + LOADER_VERSION + " (commit " + LOADER_COMMIT + ")\n");
      return 0;
    }
  }
  // OnInit returning false is the normal end here, not a failed start, so
  // the program's status does not come from wxEntry.
  RunToolkit(argc, argv);
  return g_nExitStatus;
}
