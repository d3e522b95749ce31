// The application object and the program's entry point.
#include "ui/loader_app.h"

#include <wx/filename.h>
#include <wx/image.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_prompt.h"
#include "platform/message_box.h"
#include "ui/app_entry.h"
#include "ui/desktop_prompts.h"
#include "ui/loader_dlg.h"
#include "ui/native_look.h"

wxIMPLEMENT_APP_NO_MAIN(CLoaderApp);

namespace {

constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "Usage: loader-gui [OPTION]... [FILE]\n"
    "Opens the dialog that programs a firmware image into a board's flash\n"
    "through its bootloader, over USB HID, a serial port or UDP.\n"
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

/// Reads the arguments that the toolkit left: at most one FILE, "--" ending
/// the options. False with `*error` set for anything else.
bool ParseArguments(int argc, const wxCmdLineArgsArray& argv, wxString* file, wxString* error) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const wxString arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.length() > 1 && arg[0] == '-') {
      *error = wxString::Format("unknown option '%s'", arg);
      return false;
    } else if (!file->empty()) {
      *error = wxString::Format("one HEX file at most: '%s' and '%s'", *file, arg);
      return false;
    } else {
      *file = arg;
    }
  }
  return true;
}

}  // namespace

bool CLoaderApp::OnInit() {
  g_nExitStatus = 0;
  wxInitAllImageHandlers();
  // GTK has taken its own options out of argv by now.
  wxString hexFile;
  wxString error;
  if (!ParseArguments(argc, argv, &hexFile, &error)) {
    std::fprintf(stderr, "loader-gui: %s\nTry 'loader-gui --help'.\n", error.utf8_str().data());
    g_nExitStatus = EXIT_USAGE;
    return false;
  }
  if (!hexFile.empty()) {
    // The log then names the file in full, wherever the program was started.
    wxFileName name(hexFile);
    name.MakeAbsolute();
    hexFile = name.GetFullPath();
  }

  ShowIconsInMessageBoxes();
  SetMessageBoxHandler(ShowOwnerlessMessage);
  SetOpenFilePrompt(PromptForHexFile);
  {
    CLoaderDlg dialog(nullptr);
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
      ShowStartupText(std::string(USAGE) + UsageSystemNotes());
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
