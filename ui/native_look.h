#pragma once
// The few places where the dialog needs its desktop toolkit itself, beyond
// what wxWidgets offers on every port: one source per port (GTK on Linux,
// the Win32 controls on Windows), chosen by CMake.
#include <wx/string.h>

#include <functional>

class wxGauge;
class wxTextCtrl;
class wxTopLevelWindow;

/// Gives the multi-line `log` `padding` pixels of room between its frame and
/// its text on every side.
void PadLogText(wxTextCtrl* log, int padding);

/// Makes `gauge` draw its frame and its bar over its whole height, like the
/// bordered progress bar of the template, instead of a thin line.
void FrameProgressBar(wxGauge* gauge);

/// The form of a file-name pattern such as "*.hex" that the open-file dialog
/// applies regardless of case, so that FW.HEX shows under "*.hex" too.
wxString CaseInsensitivePattern(const wxString& pattern);

/// Calls `onEscape`, right after the key, for every Esc pressed in `window`
/// while no enabled control has the keyboard focus: none has it, or the one
/// that has it was disabled meanwhile. (An enabled control hands Esc on to the
/// window's char hook itself.) The route lives as long as the window.
void RouteUnhandledEscape(wxTopLevelWindow* window, std::function<void()> onEscape);

/// Makes every message box of the program show the icon of its kind (error,
/// warning, question, information). Call once, before the first box.
void ShowIconsInMessageBoxes();
