// Takes docs/screenshot.png: the dialog after a full run against board-sim
// over a fake hidraw tree, on a virtual display with a window manager. With
// "exit-question", Esc is pressed after the run and the shot shows
// "Confirm Exit?" over the dialog. Needs ImageMagick's import.
//   tests/ui/run-on-xvfb.sh loader_dlg_screenshot OUT.png [exit-question]
//   GDK_SCALE=2 XVFB_SCREEN=2560x1600x24 tests/ui/run-on-xvfb.sh ...   (200 %)
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_prompt.h"
#include "platform/message_box.h"
#include "ui/loader_dlg.h"
#include "ui/native_look.h"
#include "ui/resources.h"
#include "ui_test_support.h"

namespace {

void Press(CLoaderDlg* dlg, int id) {
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(dlg->FindWindow(id));
  dlg->FindWindow(id)->ProcessWindowEvent(event);
}

bool LogHas(CLoaderDlg* dlg, const char* text) { return dlg->LogText().Find(text) != wxNOT_FOUND; }

/// Grabs the screen under the dialog's frame into `out`; true on success.
bool Grab(CLoaderDlg* dlg, const char* out) {
  // The window's rectangle is in logical pixels; the screen grab is in
  // device pixels (GDK_SCALE=2 doubles them).
  const double scale = dlg->GetContentScaleFactor();
  const wxRect logical = dlg->GetScreenRect();
  const wxRect r(wxRound(logical.x * scale), wxRound(logical.y * scale), wxRound(logical.width * scale),
                 wxRound(logical.height * scale));
  const wxString command =
      wxString::Format("import -window root -crop %dx%d+%d+%d +repage '%s'", r.width, r.height, r.x, r.y, out);
  return std::system(command.utf8_str()) == 0;
}

/// Shoots once the exit question has been on screen for a while, then
/// answers it with Esc (the dialog stays).
class CShootQuestion : public wxTimer {
 public:
  CShootQuestion(CLoaderDlg* dlg, const char* out) : m_pDlg(dlg), m_pszOut(out) { StartOnce(800); }
  void Notify() override {
    m_bShot = Grab(m_pDlg, m_pszOut);
    wxUIActionSimulator().Char(WXK_ESCAPE);
  }
  bool m_bShot = false;

 private:
  CLoaderDlg* m_pDlg;
  const char* m_pszOut;
};

int TakeScreenshot(const char* out, bool exitQuestion) {
  CScratchDir tree;
  CBoardSim board;
  if (!board.StartWith({"--hid-tree", tree.Path()})) {
    fprintf(stderr, "board-sim did not start\n");
    return 1;
  }
  SetMessageBoxHandler([](const CMessageBoxRequest& r) { fprintf(stderr, "message: %s\n", r.strText.c_str()); });
  SetOpenFilePrompt([](const std::string&, std::string* path) {
    *path = UiTestData("small.hex");
    return true;
  });

  auto* dlg = new CLoaderDlg(nullptr);
  dlg->Move(40, 40);
  dlg->Show();
  dlg->Engine().SetHidRoots(board.Word(2), board.Word(4));
  PumpFor(200);
  Press(dlg, IDC_CONNECT);
  bool ok = PumpUntil([dlg] { return dlg->IsConnected(); });
  if (ok) {
    Press(dlg, IDC_LOAD_HEX);
    Press(dlg, IDC_PROGRAM);
    ok = PumpUntil([dlg] { return LogHas(dlg, "Verification successfull"); });
  }
  PumpFor(2 * PROGRESS_TIMER_MS + 200);  // let the progress bar and the drawing catch up

  int status = 1;
  if (ok && exitQuestion) {
    CShootQuestion shoot(dlg, out);
    wxUIActionSimulator().Char(WXK_ESCAPE);
    PumpUntil([&] { return shoot.m_bShot; }, 5000);
    PumpFor(300);
    status = shoot.m_bShot ? 0 : 1;
  } else if (ok) {
    status = Grab(dlg, out) ? 0 : 1;
  } else {
    fprintf(stderr, "the run did not finish:\n%s\n", dlg->LogText().utf8_str().data());
  }
  delete dlg;
  SetOpenFilePrompt({});
  SetMessageBoxHandler({});
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool exitQuestion = argc == 3 && std::string(argv[2]) == "exit-question";
  if (argc != 2 && !exitQuestion) {
    fprintf(stderr, "usage: %s OUT.png [exit-question]\n", argv[0]);
    return 2;
  }
  wxApp::SetInstance(new wxApp);
  int wxArgc = 1;
  if (!wxEntryStart(wxArgc, argv)) return 1;
  wxInitAllImageHandlers();
  ShowIconsInMessageBoxes();
  const int status = TakeScreenshot(argv[1], exitQuestion);
  wxEntryCleanup();
  return status;
}
