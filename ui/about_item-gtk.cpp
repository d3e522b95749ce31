#include "ui/about_item.h"

// GTK windows have no system menu.
bool AddAboutToSystemMenu(wxTopLevelWindow* /*window*/, int /*commandId*/, const wxString& /*text*/) { return false; }
