#include "ui/about_item.h"

#include <wx/menu.h>
#include <wx/toplevel.h>

bool AddAboutToSystemMenu(wxTopLevelWindow* window, int commandId, const wxString& text) {
  // The window's own system menu; its items send wxEVT_MENU like any menu's.
  // No menu (a window without a system menu box) or no text: nothing is added.
  wxMenu* menu = window->MSWGetSystemMenu();
  if (menu == nullptr || text.empty()) return false;
  menu->AppendSeparator();
  menu->Append(commandId, text);
  return true;
}
