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

gboolean OnUnhandledKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Ctrl+Esc, Alt+Esc and the like belong to the desktop.
  const guint chords = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  if (event->keyval != GDK_KEY_Escape || (event->state & chords) != 0) return FALSE;
  (*static_cast<std::function<void()>*>(data))();
  return TRUE;
}

void DeleteEscapeHandler(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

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
  // Connected after the window's own handler, which hands a key to the
  // focused control (and through it to wx's char hook). Only a key that
  // nothing took arrives here: with no focused control, or with a focused
  // control that has been disabled since (GTK then hands the key to nobody).
  g_signal_connect_data(window->GetHandle(), "key-press-event", G_CALLBACK(OnUnhandledKeyPress),
                        new std::function<void()>(std::move(onEscape)), DeleteEscapeHandler, G_CONNECT_AFTER);
}
