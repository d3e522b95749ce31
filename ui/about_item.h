#pragma once
#include <wx/string.h>

class wxTopLevelWindow;

/// Puts the about item at the end of `window`'s system menu, after a
/// separator, where the toolkit has a system menu (MSW); choosing it sends a
/// wxEVT_MENU with `commandId` to the window. False where there is none
/// (GTK): the caller offers the item elsewhere (the dialog's context menu).
bool AddAboutToSystemMenu(wxTopLevelWindow* window, int commandId, const wxString& text);
