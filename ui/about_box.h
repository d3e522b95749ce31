#pragma once
#include <wx/dialog.h>

/// The about box IDD_ABOUT: the icon, the version line, a line on what the
/// program is, and OK.
class CAboutBox : public wxDialog {
 public:
  explicit CAboutBox(wxWindow* parent = nullptr);
};
