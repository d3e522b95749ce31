#include "ui/about_item.h"

#include <wx/menu.h>
#include <wx/toplevel.h>

void OfferAboutItem(wxTopLevelWindow* window, int commandId, const wxString& text) {
  window->Bind(wxEVT_CONTEXT_MENU, [window, commandId, text](wxContextMenuEvent&) {
    wxMenu menu;
    menu.Append(commandId, text);
    window->PopupMenu(&menu);
  });
}
