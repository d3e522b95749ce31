// Loading the firmware file: Load Hex File, the file named on the command
// line, and files dropped onto the dialog, with the log entries and buttons
// after a load.
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filename.h>
#include <wx/textctrl.h>

#include <utility>

#include "image/image_format.h"
#include "ui/loader_dlg.h"

namespace {

/// Extensions of the files a drop takes, in any case (FW.HEX too).
const char* const HEX_EXTENSIONS[] = {"hex", "ihx"};

bool IsHexFileName(const wxString& path) {
  const wxString extension = wxFileName(path).GetExt();
  for (const char* hex : HEX_EXTENSIONS)
    if (extension.IsSameAs(hex, false)) return true;
  return false;
}

/// A file that the command line reads: a .hex or .ihx name (loaded, or
/// refused with its reason, as Load Hex File would), or any name whose
/// content is ELF, Intel HEX or S-records, or a .bin name.
bool IsFirmwareFile(const wxString& path) {
  if (IsHexFileName(path)) return true;
  ImageFormat format = ImageFormat::AUTO;
  return DetectFileFormat(path.utf8_string(), &format) && format != ImageFormat::AUTO;
}

/// Hands the files dropped onto one window of the dialog to the dialog. While
/// a drop would be refused, the pointer says so before the button is released.
class CHexDropTarget : public wxFileDropTarget {
 public:
  explicit CHexDropTarget(CLoaderDlg* dlg) : m_pDlg(dlg) {}

  wxDragResult OnDragOver(wxCoord, wxCoord, wxDragResult) override {
    return m_pDlg->AcceptsHexDrop() ? wxDragCopy : wxDragNone;
  }
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) override { return m_pDlg->DropHexFiles(paths); }

 private:
  CLoaderDlg* m_pDlg;
};

}  // namespace

void CLoaderDlg::InstallDropTargets() {
  // A drop goes to the innermost window that takes drops, and the text boxes
  // (the log among them) take text drops of their own: they get the dialog's
  // target too, so that a file dropped anywhere on the dialog arrives here.
  SetDropTarget(new CHexDropTarget(this));
  for (wxWindow* child : GetChildren())
    if (dynamic_cast<wxTextCtrl*>(child)) child->SetDropTarget(new CHexDropTarget(this));
}

void CLoaderDlg::SetStartupHexFile(const wxString& path) { m_strStartupHexFile = path; }

bool CLoaderDlg::AcceptsHexDrop() const {
  // Exactly when Load Hex File could be pressed: never while a programming
  // run reads the file.
  return m_btnLoadHex->IsThisEnabled() && !m_bFullRun;
}

bool CLoaderDlg::DropHexFiles(const wxArrayString& paths) {
  if (!AcceptsHexDrop() || paths.size() != 1 || !IsFirmwareFile(paths[0])) return false;
  LoadHexFileFrom(paths[0]);
  return true;
}

void CLoaderDlg::LoadStartupHexFile() {
  // Once: a later connect keeps whatever file the user has loaded since.
  if (m_strStartupHexFile.empty()) return;
  LoadHexFileFrom(std::exchange(m_strStartupHexFile, wxString()));
}

void CLoaderDlg::LoadHexFileFrom(const wxString& path) {
  // What Load Hex File does, with the name known instead of asked for.
  SaveButtonStates(BUTTONS_SAVE);
  ShowLoadResult(m_engine.LoadHexFile(path.utf8_string()));
}

void CLoaderDlg::OnLoadHexFile(wxCommandEvent&) {
  SaveButtonStates(BUTTONS_SAVE);
  ShowLoadResult(m_engine.LoadHexFile());
}

void CLoaderDlg::ShowLoadResult(bool bLoaded) {
  if (bLoaded) {
    AppendLog(LOG_HEX_LOADED);
    m_btnProgramOnly->Enable();
    m_btnProgram->Enable();
    return;
  }
  AppendLog(LOG_HEX_FAILED);
  // A refused file says where and why; a cancelled prompt leaves no reason.
  const std::string& reason = m_engine.HexLoadError();
  if (!reason.empty()) AppendLog(wxString::FromUTF8(reason));
}
