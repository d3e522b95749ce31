// The message box and the open-file prompt of the dialog application.
#include "ui/desktop_prompts.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/tokenzr.h>

#include <cstdio>

#include "ui/native_look.h"
#include "ui/stderr_terminal.h"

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

/// The file dialog's wildcard for `filter`: the trailing '|' of the desktop
/// form goes, and every pattern of every "label|patterns" pair matches in any case.
wxString FileDialogWildcard(const std::string& filter) {
  wxString wildcard;
  wxStringTokenizer fields(wxString::FromUTF8(filter), "|", wxTOKEN_RET_EMPTY_ALL);
  for (int i = 0; fields.HasMoreTokens(); ++i) {
    const wxString field = fields.GetNextToken();
    if (!fields.HasMoreTokens() && field.empty()) break;  // after the last '|'
    if (i > 0) wildcard << '|';
    if (i % 2 == 0) {
      wildcard << field;  // the label, shown as written
      continue;
    }
    wxStringTokenizer patterns(field, ";");
    for (int j = 0; patterns.HasMoreTokens(); ++j)
      wildcard << (j > 0 ? ";" : "") << CaseInsensitivePattern(patterns.GetNextToken());
  }
  return wildcard;
}

}  // namespace

void ShowOwnerlessMessage(const CMessageBoxRequest& request) {
  const wxString caption = request.strCaption.empty() ? wxTheApp->GetAppName() : wxString::FromUTF8(request.strCaption);
  wxMessageBox(wxString::FromUTF8(request.strText), caption, wxOK | IconStyle(request.icon), nullptr);
}

void ShowLinkMessage(const CMessageBoxRequest& request) {
  std::fprintf(stderr, "loader-gui: %s\n", request.strText.c_str());
  if (!request.strDetail.empty()) std::fprintf(stderr, "loader-gui: %s\n", request.strDetail.c_str());
  ShowOwnerlessMessage(request);
}

void ReportUsageError(const std::string& error) {
  std::fprintf(stderr, "loader-gui: %s\nTry 'loader-gui --help'.\n", error.c_str());
  if (StderrIsTerminal()) return;
  ShowIconsInMessageBoxes();
  ShowOwnerlessMessage(CMessageBoxRequest{"loader-gui: " + error, "loader-gui", MessageIcon::Error, ""});
}

bool PromptForHexFile(const std::string& filter, std::string* path) {
  // No "must exist": a typed name of a missing file comes back, and loading
  // it reports the open error, so the user learns why.
  wxFileDialog dialog(wxTheApp->GetTopWindow(), "Open", wxEmptyString, wxEmptyString, FileDialogWildcard(filter),
                      wxFD_OPEN);
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath().utf8_string();
  return true;
}
