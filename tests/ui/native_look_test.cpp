// The GTK side of the dialog: message boxes with their icons, and the
// open-file prompt as a user types into it.
#include <gtk/gtk.h>

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <functional>
#include <vector>

#include "loader_dlg_fixture.h"
#include "ui/desktop_prompts.h"
#include "ui/native_look.h"

namespace {

/// Lets modal dialogs show as usual, and keeps the last one shown.
class CModalWatch : public wxModalDialogHook {
 public:
  CModalWatch() { Register(); }
  ~CModalWatch() override { Unregister(); }
  wxDialog* m_pLast = nullptr;

 protected:
  int Enter(wxDialog* dialog) override {
    m_pLast = dialog;
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}
};

/// Runs `step` every 50 ms while a modal dialog runs its own loop, until it
/// returns true; after 10 s it is called with `late` set, to end the dialog.
class CWhileModal : public wxTimer {
 public:
  explicit CWhileModal(std::function<bool(bool late)> step) : m_step(std::move(step)) { Start(50); }
  void Notify() override {
    if (m_step(m_nTicks++ > 200)) Stop();
  }

 private:
  std::function<bool(bool)> m_step;
  int m_nTicks = 0;
};

/// The GtkMessageDialog on screen, or null.
GtkMessageDialog* ShownMessageDialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  g_list_free(windows);
  return found;
}

/// The icon name of a message dialog's image, or "".
std::string IconOf(GtkMessageDialog* box) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtk_message_dialog_get_image(box);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (image == nullptr || !GTK_IS_IMAGE(image) || !gtk_widget_get_visible(image)) return "";
  const gchar* name = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
  return name ? name : "";
}

bool FilterShows(wxDialog* fileDialog, const char* name) {
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(fileDialog->GetHandle()));
  GtkFileFilterInfo info = {};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return filter != nullptr && gtk_file_filter_filter(filter, &info);
}

}  // namespace

class CNativeLookTest : public CLoaderDlgFixture {};

TEST_F(CNativeLookTest, MessageBoxesShowTheThemeIconOfTheirKind) {
  ShowIconsInMessageBoxes();
  const struct {
    long style;
    const char* icon;
  } CASES[] = {
      {wxICON_ERROR, "dialog-error"},
      {wxICON_WARNING, "dialog-warning"},
      {wxICON_QUESTION, "dialog-question"},
      {wxICON_INFORMATION, "dialog-information"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.icon);
    // The theme the package depends on has the icon, so the box is not blank.
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon));
    std::string shown;
    CWhileModal answer([&](bool late) {
      GtkMessageDialog* box = ShownMessageDialog();
      if (box == nullptr && !late) return false;
      if (box != nullptr) {
        shown = IconOf(box);
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
      }
      return true;
    });
    wxMessageDialog box(m_pDlg, "Confirm Exit?", "Exit", wxYES_NO | c.style);
    box.ShowModal();
    EXPECT_EQ(shown, c.icon);
  }
}

TEST_F(CNativeLookTest, FilePromptMatchesAnyCaseAndTakesATypedMissingName) {
  if (!WaitUntilActive()) GTEST_SKIP() << "no window manager gave the dialog the focus";
  SetOpenFilePrompt(PromptForHexFile);
  Notify(WM_LOADER_RESPONSE, CMD_VERSION, {2, 0});
  CScratchDir dir;
  const std::string missing = dir.Path() + "/missing.hex";

  // What the user does in the prompt, one step per tick of the timer.
  using CSteps = std::vector<std::function<void(wxUIActionSimulator&)>>;
  const struct {
    const char* what;
    CSteps steps;
    std::string log;
  } CASES[] = {
      {"a typed name of a missing file",
       {[](wxUIActionSimulator& keys) { keys.Char('l', wxMOD_CONTROL); },  // the location box
        [&](wxUIActionSimulator& keys) { keys.Text(missing.c_str()); },
        [](wxUIActionSimulator& keys) { keys.Char(WXK_RETURN); }},
       "Hex file loading failed\r\ncannot open " + missing + ": No such file or directory\r\n"},
      {"cancelled", {[](wxUIActionSimulator& keys) { keys.Char(WXK_ESCAPE); }}, "Hex file loading failed\r\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    m_pDlg->ClearLog();
    CModalWatch watch;
    size_t next = 0;
    CWhileModal user([&](bool late) {
      wxDialog* prompt = watch.m_pLast;
      if (late) {
        // Whatever went wrong, the test goes on: the prompt is closed.
        if (prompt != nullptr) gtk_dialog_response(GTK_DIALOG(prompt->GetHandle()), GTK_RESPONSE_CANCEL);
        return true;
      }
      if (prompt == nullptr || !gtk_window_is_active(GTK_WINDOW(prompt->GetHandle())) || next == c.steps.size())
        return false;
      if (next == 0) {
        EXPECT_TRUE(FilterShows(prompt, "fw.hex"));
        EXPECT_TRUE(FilterShows(prompt, "FW.HEX"));
        EXPECT_FALSE(FilterShows(prompt, "fw.bin"));
      }
      wxUIActionSimulator keys;
      c.steps[next++](keys);
      return false;
    });
    Click(IDC_LOAD_HEX);
    EXPECT_EQ(next, c.steps.size()) << "the prompt did not get the focus in time";
    EXPECT_EQ(Log(), c.log);
  }
}
