// The application object and the program's entry point.
#include "ui/loader_app.h"

#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#include "platform/file_prompt.h"
#include "platform/message_box.h"
#include "ui/loader_dlg.h"

wxIMPLEMENT_APP_NO_MAIN(CLoaderApp);

namespace {

long IconStyle(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error:
      return wxICON_ERROR;
    case MessageIcon::Question:
      return wxICON_QUESTION;
    case MessageIcon::Information:
      return wxICON_INFORMATION;
    case MessageIcon::None:
      break;
  }
  return 0;
}

void ShowOwnerlessMessage(const CMessageBoxRequest& request) {
  // A message with no caption of its own carries the program's name.
  const wxString caption = request.strCaption.empty() ? wxTheApp->GetAppName() : wxString::FromUTF8(request.strCaption);
  wxMessageBox(wxString::FromUTF8(request.strText), caption, wxOK | IconStyle(request.icon), nullptr);
}

bool PromptForHexFile(const std::string& filter, std::string* path) {
  // The filter ends with '|' in its desktop form; the file dialog wants
  // label|pattern pairs only.
  wxString wildcard = wxString::FromUTF8(filter);
  if (wildcard.EndsWith("|")) wildcard.RemoveLast();
  wxFileDialog dialog(wxTheApp->GetTopWindow(), "Open", wxEmptyString, wxEmptyString, wildcard,
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath().utf8_string();
  return true;
}

}  // namespace

bool CLoaderApp::OnInit() {
  wxInitAllImageHandlers();
  SetMessageBoxHandler(ShowOwnerlessMessage);
  SetOpenFilePrompt(PromptForHexFile);
  {
    CLoaderDlg dialog(nullptr);
    SetTopWindow(&dialog);
    dialog.ShowModal();
    SetTopWindow(nullptr);
  }
  // The dialog, and with it the engine and its worker, is gone.
  SetMessageBoxHandler({});
  SetOpenFilePrompt({});
  return false;
}

int main(int argc, char** argv) {
  // OnInit returning false is the normal end here, not a failed start, so
  // the program's status does not come from wxEntry.
  wxEntry(argc, argv);
  return 0;
}
