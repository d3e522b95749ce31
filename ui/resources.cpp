// Dialog templates, the control factory that reads them, and the pictures.
#include "ui/resources.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/embedded_images.h"
#include "ui/ip_address_ctrl.h"
#include "ui/native_look.h"

namespace {

using K = ControlKind;

const CControlTemplate LOADER_CONTROLS[] = {
    {IDC_START, K::PUSH_BUTTON, "Start", 17, 221, 60, 14, true},
    {IDC_PROGRESS, K::PROGRESS, "", 167, 107, 253, 8, true},
    {IDC_LOG, K::LOG_EDIT, "", 167, 118, 253, 133, true},
    {IDC_COMM_GROUP, K::GROUP_BOX, "Communication Settings", 7, 104, 157, 147, true},
    {IDC_CONNECT, K::PUSH_BUTTON, "Connect", 17, 166, 60, 14, true},
    {IDC_PROGRAM, K::PUSH_BUTTON, "Program", 17, 203, 98, 14, true},
    {IDC_STATIC, K::GROUP_BOX, "USB", 14, 114, 141, 40, true},
    {IDC_VID, K::EDIT, "", 25, 135, 50, 14, true},
    {IDC_PID, K::EDIT, "", 84, 135, 53, 14, true},
    {IDC_STATIC, K::LABEL, "VID", 24, 123, 12, 8, true},
    {IDC_STATIC, K::LABEL, "PID", 84, 123, 12, 8, true},
    {IDC_STATIC, K::GROUP_BOX, "", 14, 157, 141, 82, true},
    {IDC_LOAD_HEX, K::PUSH_BUTTON, "Load Hex File", 17, 184, 60, 14, true},
    {IDC_STATIC, K::PICTURE, "", 7, 7, 412, 90, true},
    {IDC_COM_PORT, K::COMBO_BOX, "", 95, 47, 54, 59, false},
    {IDC_STATIC, K::GROUP_BOX, "Serial Port", 97, 31, 175, 38, false},
    {IDC_BAUD_RATE, K::COMBO_BOX, "", 158, 47, 54, 59, false},
    {IDC_BAUD_LABEL, K::LABEL, "Baud Rate", 157, 38, 34, 8, false},
    {IDC_COM_LABEL, K::LABEL, "Com Port", 95, 38, 30, 8, false},
    {IDC_SERIAL_ENABLE, K::CHECK_BOX, "Enable", 221, 50, 37, 10, false},
    {IDC_USB_ENABLE, K::CHECK_BOX, "Enable", 201, 34, 37, 10, false},
    {IDC_STATIC, K::GROUP_BOX, "Ethernet", 87, 15, 176, 66, false},
    {IDC_IP_ADDRESS, K::IP_ADDRESS, "", 97, 36, 113, 15, false},
    {IDC_STATIC, K::LABEL, "IP Address", 97, 26, 36, 8, false},
    {IDC_ETHERNET_ENABLE, K::CHECK_BOX, "Enable", 222, 68, 37, 10, false},
    {IDC_UDP_PORT, K::EDIT, "", 97, 63, 68, 14, false},
    {IDC_STATIC, K::LABEL, "UDP Port", 97, 53, 30, 8, false},
    {IDC_PROGRAM_ONLY, K::PUSH_BUTTON, "Program", 160, 37, 58, 14, false},
    {IDC_VERIFY, K::PUSH_BUTTON, "Verify", 163, 41, 60, 14, false},
    {IDC_ERASE, K::PUSH_BUTTON, "Erase", 105, 38, 60, 14, false},
    {IDC_BOOTLOADER_VER, K::PUSH_BUTTON, "Bootloader Ver", 199, 38, 58, 14, false},
};

const CControlTemplate ABOUT_CONTROLS[] = {
    {IDC_STATIC, K::ICON, "", 11, 17, 20, 20, true},
    {IDC_STATIC, K::LABEL, "Velmor Version 2.0", 40, 10, 119, 8, true},
    {IDC_STATIC, K::LABEL, "Intel HEX firmware loader", 40, 25, 119, 8, true},
    {wxID_OK, K::DEFAULT_BUTTON, "OK", 178, 7, 50, 16, true},
};

wxBitmap BitmapFromPng(const unsigned char* data, size_t size) { return wxBitmap::NewFromPNGData(data, size); }

/// True for the kinds whose natural height the toolkit knows better than the
/// template: text, buttons, boxes to type in.
bool TakesNaturalHeight(ControlKind kind) {
  switch (kind) {
    case K::PUSH_BUTTON:
    case K::DEFAULT_BUTTON:
    case K::EDIT:
    case K::LABEL:
    case K::CHECK_BOX:
    case K::IP_ADDRESS:
      return true;
    default:
      return false;
  }
}

}  // namespace

const CDialogTemplate g_loaderDialogTemplate = {432, 258, LOADER_CONTROLS, std::size(LOADER_CONTROLS)};
const CDialogTemplate g_aboutBoxTemplate = {235, 55, ABOUT_CONTROLS, std::size(ABOUT_CONTROLS)};

namespace {

/// Creates the control that `c` describes, at `pos` with `size` (pixels).
wxWindow* CreateControl(wxWindow* dialog, const CControlTemplate& c, const wxPoint& pos, const wxSize& size) {
  const wxString text = wxString::FromUTF8(c.pszText);
  switch (c.kind) {
    case K::PUSH_BUTTON:
      return new wxButton(dialog, c.nId, text, pos, size);
    case K::DEFAULT_BUTTON: {
      auto* button = new wxButton(dialog, c.nId, text, pos, size);
      button->SetDefault();
      return button;
    }
    case K::PROGRESS: {
      auto* gauge = new wxGauge(dialog, c.nId, 100, pos, size, wxGA_HORIZONTAL | wxGA_SMOOTH | wxBORDER_SIMPLE);
      FrameProgressBar(gauge);
      return gauge;
    }
    case K::EDIT:
      return new wxTextCtrl(dialog, c.nId, wxEmptyString, pos, size, wxBORDER_SUNKEN);
    case K::LOG_EDIT: {
      auto* log = new wxTextCtrl(dialog, c.nId, wxEmptyString, pos, size,
                                 wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL | wxBORDER_SUNKEN);
      PadLogText(log, dialog->ConvertDialogToPixels(wxSize(LOG_PADDING_DLU, 0)).x);
      return log;
    }
    case K::GROUP_BOX:
      return new wxStaticBox(dialog, c.nId, text, pos, size);
    case K::LABEL:
      return new wxStaticText(dialog, c.nId, text, pos, size, wxALIGN_LEFT | wxST_NO_AUTORESIZE);
    case K::PICTURE:
      // The picture takes the bitmap's size, and the bitmap is drawn for
      // the box the template gives it.
      return new wxStaticBitmap(dialog, c.nId, LoadBannerFor(size, dialog->GetContentScaleFactor()), pos, size);
    case K::ICON:
      return new wxStaticBitmap(dialog, c.nId, LoadAppIcons().GetIcon(32), pos, size);
    case K::COMBO_BOX:
      // The template's height includes the drop-down list; the closed box
      // keeps its natural height. The lists are filled by position, so
      // they carry no sorting style (a sorted list could not be filled so).
      return new wxComboBox(dialog, c.nId, wxEmptyString, pos, wxSize(size.x, -1), 0, nullptr, wxCB_DROPDOWN);
    case K::CHECK_BOX:
      return new wxCheckBox(dialog, c.nId, text, pos, size);
    case K::IP_ADDRESS:
      return new CIpAddressCtrl(dialog, c.nId, pos, size);
  }
  return nullptr;
}

}  // namespace

void CreateFromTemplate(wxWindow* dialog, const CDialogTemplate& dlgTemplate) {
  // No font is set: the dialog keeps the desktop's, and dialog units are
  // measured in it, so the whole layout follows the desktop's font size.
  dialog->SetClientSize(dialog->ConvertDialogToPixels(wxSize(dlgTemplate.cx, dlgTemplate.cy)));

  for (size_t i = 0; i < dlgTemplate.nControls; ++i) {
    const CControlTemplate& c = dlgTemplate.pControls[i];
    wxPoint pos = dialog->ConvertDialogToPixels(wxPoint(c.x, c.y));
    const wxSize size = dialog->ConvertDialogToPixels(wxSize(c.cx, c.cy));
    wxWindow* control = CreateControl(dialog, c, pos, size);
    // A GTK button or entry at 14 dialog units would be clipped: it gets its
    // natural height and keeps its centre line.
    const int natural = control->GetBestSize().y;
    if (TakesNaturalHeight(c.kind) && natural > size.y) {
      pos.y -= (natural - size.y) / 2;
      control->SetSize(pos.x, pos.y, size.x, natural);
    }
    if (!c.bShown) control->Hide();
  }
}

wxIconBundle LoadAppIcons() {
  wxIconBundle icons;
  wxIcon small;
  small.CopyFromBitmap(BitmapFromPng(g_icon16Png, g_icon16PngSize));
  icons.AddIcon(small);
  wxIcon large;
  large.CopyFromBitmap(BitmapFromPng(g_icon32Png, g_icon32PngSize));
  icons.AddIcon(large);
  return icons;
}

wxBitmap LoadBanner() { return BitmapFromPng(g_bannerPng, g_bannerPngSize); }

wxBitmap LoadBannerFor(const wxSize& box, double scale) {
  const int width = wxMax(wxRound(box.x * scale), 1);
  const int height = wxMax(wxRound(box.y * scale), 1);
  // Scaled down from the larger drawing whenever the smaller one would have
  // to be enlarged, so the text stays sharp.
  const wxBitmap small = LoadBanner();
  const wxImage drawing = height > small.GetHeight() ? BitmapFromPng(g_banner2xPng, g_banner2xPngSize).ConvertToImage()
                                                     : small.ConvertToImage();
  const double fit = wxMin(double(width) / drawing.GetWidth(), double(height) / drawing.GetHeight());
  const int artWidth = wxMax(wxRound(drawing.GetWidth() * fit), 1);
  const int artHeight = wxMax(wxRound(drawing.GetHeight() * fit), 1);
  const wxImage art = drawing.Scale(artWidth, artHeight, wxIMAGE_QUALITY_HIGH);

  // The drawing's background is a vertical gradient: its last column carries
  // it on to the right, its first and last rows above and below.
  wxImage filled(width, height, false);
  const int top = (height - artHeight) / 2;
  const unsigned char* from = art.GetData();
  unsigned char* to = filled.GetData();
  for (int y = 0; y < height; ++y) {
    const int artY = wxMin(wxMax(y - top, 0), artHeight - 1);
    for (int x = 0; x < width; ++x) {
      const int artX = wxMin(x, artWidth - 1);
      const unsigned char* pixel = from + 3 * (static_cast<size_t>(artY) * artWidth + artX);
      unsigned char* out = to + 3 * (static_cast<size_t>(y) * width + x);
      out[0] = pixel[0];
      out[1] = pixel[1];
      out[2] = pixel[2];
    }
  }
  return wxBitmap(filled, wxBITMAP_SCREEN_DEPTH, scale);
}
