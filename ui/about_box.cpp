// The about box.
#include "ui/about_box.h"

#include "ui/resources.h"

CAboutBox::CAboutBox(wxWindow* parent) {
  Create(parent, IDD_ABOUT, wxString::FromUTF8(DIALOG_CAPTION), wxDefaultPosition, wxDefaultSize,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
  CreateFromTemplate(this, g_aboutBoxTemplate);
  SetIcons(LoadAppIcons());
  // Without a parent, which is the header's default, the box is centred on the screen instead.
  CentreOnParent();
}
