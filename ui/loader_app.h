#pragma once
#include <wx/app.h>

/// The application object: runs the main dialog modally from its start-up
/// and ends the program when the dialog closes, without a main loop.
class CLoaderApp : public wxApp {
 public:
  /// Installs the toolkit's message box and open-file prompt for the core's
  /// platform calls, runs the dialog, and returns false so that no main loop starts.
  bool OnInit() override;
};

wxDECLARE_APP(CLoaderApp);
