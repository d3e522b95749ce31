// The Windows forms of the dialog's native touches: the Win32 controls do
// most of it themselves.
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "ui/native_look.h"

void PadLogText(wxTextCtrl* log, int padding) {
  // EM_SETMARGINS: the left and right margins of the edit control.
  log->SetMargins(padding, -1);
}

// The bordered progress bar draws its own frame.
void FrameProgressBar(wxGauge*) {}

// The common file dialog matches patterns regardless of case.
wxString CaseInsensitivePattern(const wxString& pattern) { return pattern; }

// The dialog manager turns Esc into IDCANCEL whatever has the focus.
void RouteUnhandledEscape(wxTopLevelWindow*, std::function<void()>) {}

// MessageBox draws the icon of its kind itself.
void ShowIconsInMessageBoxes() {}
