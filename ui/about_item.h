#pragma once
#include <wx/string.h>

class wxTopLevelWindow;

/// Offers the about item where users of the toolkit look for it: at the end
/// of the system menu, after a separator, on MSW; in a context menu of the
/// window on GTK, which has no system menu. Choosing it sends a wxEVT_MENU
/// with `commandId` to `window`.
void OfferAboutItem(wxTopLevelWindow* window, int commandId, const wxString& text);
