#pragma once
// Identifiers, dialog templates and pictures of the dialog application.
#include <cstddef>

#include <wx/bitmap.h>
#include <wx/iconbndl.h>

class wxWindow;

/// Every id of the dialog application: templates, strings, pictures, menu
/// commands, controls and the timer.
enum {
  // Templates, strings and pictures.
  IDD_ABOUT = 100,
  IDS_ABOUT_ITEM = 101,
  IDD_LOADER_DIALOG = 102,
  IDI_LOADER = 134,
  IDB_BANNER = 136,

  // Context-menu command that opens the about box.
  IDM_ABOUT = 0x0010,
  // Context-menu command that writes the link's statistics into the log.
  IDM_LINK_STATISTICS = 0x0020,

  // The progress timer of the main dialog.
  PROGRESS_TIMER_ID = 2,

  // Controls of IDD_LOADER_DIALOG.
  IDC_LOAD_HEX = 1000,
  IDC_PROGRAM_ONLY = 1001,
  IDC_VERIFY = 1002,
  IDC_ERASE = 1003,
  IDC_START = 1004,
  IDC_PROGRESS = 1005,
  IDC_LOG = 1006,
  IDC_COM_PORT = 1007,
  IDC_BAUD_RATE = 1008,
  IDC_COMM_GROUP = 1009,
  IDC_BAUD_LABEL = 1011,
  IDC_CONNECT = 1012,
  IDC_COM_LABEL = 1015,
  IDC_PROGRAM = 1016,
  IDC_BOOTLOADER_VER = 1017,
  IDC_VID = 1019,
  IDC_PID = 1020,
  IDC_SERIAL_ENABLE = 1022,
  IDC_USB_ENABLE = 1023,
  IDC_IP_ADDRESS = 1025,
  IDC_ETHERNET_ENABLE = 1026,
  IDC_UDP_PORT = 1027,

  /// Controls that no handler names (group boxes, labels, the banner).
  IDC_STATIC = -1,
};

/// Caption of both dialogs.
constexpr const char* DIALOG_CAPTION = "Duzedo Zezaduzovive Bootloader Application v2.0";
/// Text of the context-menu item that opens the about box (IDS_ABOUT_ITEM).
constexpr const char* ABOUT_ITEM_TEXT = "&About Derezu.rov";
/// Room between the log's frame and its text, in dialog units.
constexpr int LOG_PADDING_DLU = 2;

/// Kinds of control a template can hold.
enum class ControlKind {
  PUSH_BUTTON,
  DEFAULT_BUTTON,
  PROGRESS,
  EDIT,
  LOG_EDIT,  ///< multi-line, read-only, vertical scroll bar
  GROUP_BOX,
  LABEL,
  PICTURE,  ///< the banner; takes the bitmap's size
  ICON,     ///< the application icon
  COMBO_BOX,
  CHECK_BOX,
  IP_ADDRESS,
};

/// One control of a dialog template: position and size in dialog units.
struct CControlTemplate {
  int nId;
  ControlKind kind;
  const char* pszText;
  int x, y, cx, cy;
  bool bShown;
};

/// A dialog template: client size in dialog units and the controls in tab order.
struct CDialogTemplate {
  int cx, cy;
  const CControlTemplate* pControls;
  size_t nControls;
};

extern const CDialogTemplate g_loaderDialogTemplate;  ///< IDD_LOADER_DIALOG
extern const CDialogTemplate g_aboutBoxTemplate;      ///< IDD_ABOUT

/// Sizes the client area of `dialog` and creates the controls of `dlgTemplate`
/// on it in template order (which is the tab order); controls not shown by the
/// template are created and then hidden. Dialog units come from the dialog's
/// own font, the desktop's; a control whose natural height is larger than the
/// template's gets it, centred on the template's place.
void CreateFromTemplate(wxWindow* dialog, const CDialogTemplate& dlgTemplate);

/// The application icon IDI_LOADER: 16 and 32 pixels.
wxIconBundle LoadAppIcons();
/// The banner IDB_BANNER: 618 x 147 pixels, 24 bits per pixel.
wxBitmap LoadBanner();
/// The banner drawn to fill a box of `box` pixels on a window whose pixels
/// are `scale` device pixels each: as large as the box's height allows, with
/// its proportions kept and its edge colours carried on over the rest of the box.
wxBitmap LoadBannerFor(const wxSize& box, double scale);
