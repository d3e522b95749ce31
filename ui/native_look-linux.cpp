// The GTK forms of the dialog's native touches.
#include <gtk/gtk.h>

#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "ui/native_look.h"

namespace {

/// Adds `css` to the style of `widget` alone, above the theme.
void ApplyCss(GtkWidget* widget, const wxString& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.utf8_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

/// Where an Esc that no control takes goes: kept on the GtkWindow itself.
struct CEscapeRoute {
  wxTopLevelWindow* pWindow;
  std::function<void()> onEscape;
};
constexpr const char* ESCAPE_ROUTE_KEY = "loader-escape-route";

void DeleteEscapeRoute(gpointer data) { delete static_cast<CEscapeRoute*>(data); }

gboolean OnKeyPressEmitted(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  // Every key press is emitted on its toplevel first; wx's handler there
  // hands it to the focused control and always ends the emission, so a
  // handler of our own would never run: this hook looks at it beforehand.
  auto* route =
      static_cast<CEscapeRoute*>(g_object_get_data(G_OBJECT(g_value_get_object(&params[0])), ESCAPE_ROUTE_KEY));
  if (route == nullptr) return TRUE;
  const auto* event = static_cast<const GdkEventKey*>(g_value_get_boxed(&params[1]));
  // Ctrl+Esc, Alt+Esc and the like belong to the desktop.
  const guint chords = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  if (event->type != GDK_KEY_PRESS || event->keyval != GDK_KEY_Escape || (event->state & chords) != 0) return TRUE;
  // An enabled control that has the focus gets the key, and the window's
  // char hook with it. GTK hands it to no control when none has the focus or
  // when the one that has it was disabled since.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(g_value_get_object(&params[0])));
  if (focus != nullptr && gtk_widget_is_sensitive(focus)) return TRUE;
  // After the emission: what it starts (a modal question) runs a loop of its own.
  route->pWindow->CallAfter([onEscape = route->onEscape] { onEscape(); });
  return TRUE;  // stay installed
}

/// The icon theme's name for the icon of a message of `type`, or null.
const char* MessageIconName(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_ERROR:
      return "dialog-error";
    case GTK_MESSAGE_WARNING:
      return "dialog-warning";
    case GTK_MESSAGE_QUESTION:
      return "dialog-question";
    case GTK_MESSAGE_INFO:
      return "dialog-information";
    default:
      return nullptr;
  }
}

gboolean OnWidgetShown(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_MESSAGE_DIALOG(object)) return TRUE;
  GtkMessageDialog* box = GTK_MESSAGE_DIALOG(object);
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(box, "message-type", &type, nullptr);
  const char* name = MessageIconName(type);
  // Since GTK 3.12 a message dialog shows no icon of its own; the image slot
  // that it still has takes the theme's icon of the message's kind.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (name != nullptr && gtk_message_dialog_get_image(box) == nullptr) {
    GtkWidget* image = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
    gtk_widget_show(image);
    gtk_message_dialog_set_image(box, image);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return TRUE;  // stay installed
}

}  // namespace

void PadLogText(wxTextCtrl* log, int padding) {
  // A multi-line control is a GtkTextView inside a scrolled window; its
  // margins are padding inside the frame, added to the theme's own.
  GtkWidget* widget = log->GetConnectWidget();
  if (!GTK_IS_TEXT_VIEW(widget)) return;
  GtkTextView* view = GTK_TEXT_VIEW(widget);
  gtk_text_view_set_left_margin(view, padding);
  gtk_text_view_set_right_margin(view, padding);
  gtk_text_view_set_top_margin(view, padding);
  gtk_text_view_set_bottom_margin(view, padding);
}

void FrameProgressBar(wxGauge* gauge) {
  // GTK themes draw a horizontal bar as a thin trough centred in whatever
  // height it is given. Making the trough as tall as the control gives the
  // framed bar of the template. min-height is the content height: the
  // trough's and the bar's own borders (one pixel each in Adwaita) come on top.
  const int height = gauge->GetSize().y;
  const int trough = wxMax(height - 2, 1);
  const int bar = wxMax(trough - 2, 1);
  ApplyCss(gauge->GetHandle(), wxString::Format("progressbar trough { min-height: %dpx; }"
                                                "progressbar progress { min-height: %dpx; }",
                                                trough, bar));
}

wxString CaseInsensitivePattern(const wxString& pattern) {
  // GTK 3 matches file filter patterns case-sensitively; each letter becomes
  // a bracket of its two cases ("*.hex" -> "*.[hH][eE][xX]").
  wxString folded;
  for (const wxUniChar c : pattern) {
    const wxUniChar lower = wxTolower(c);
    const wxUniChar upper = wxToupper(c);
    if (c.IsAscii() && lower != upper)
      folded << '[' << lower << upper << ']';
    else
      folded << c;
  }
  return folded;
}

void RouteUnhandledEscape(wxTopLevelWindow* window, std::function<void()> onEscape) {
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    g_signal_add_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), 0, OnKeyPressEmitted, nullptr,
                               nullptr);
  }
  g_object_set_data_full(G_OBJECT(window->GetHandle()), ESCAPE_ROUTE_KEY, new CEscapeRoute{window, std::move(onEscape)},
                         DeleteEscapeRoute);
}

void ShowIconsInMessageBoxes() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // wxMessageBox builds its GtkMessageDialog inside ShowModal, so the image
  // is added when the box is shown.
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, OnWidgetShown, nullptr, nullptr);
}
