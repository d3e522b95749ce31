/*
 * Turns the wx event loop by hand until a test's condition holds or time runs out, and records a
 * modal dialog's texts while answering it in the user's place.
 */
#include "tests/ui/dialog_pump.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <chrono>
#include <thread>

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    // Tested before the deadline, so even a zero timeout gives the condition one look after the
    // events have run.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

int CModalAnswer::Enter(wxDialog* dialog) {
  CAsked asked;
  asked.strClass = wxString(dialog->GetClassInfo()->GetClassName()).utf8_string();
  asked.strTitle = dialog->GetTitle().utf8_string();
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    asked.strMessage = box->GetMessage().utf8_string();
    asked.nStyle = box->GetMessageDialogStyle();
  }
  for (wxWindow* child : dialog->GetChildren())
    if (auto* label = dynamic_cast<wxStaticText*>(child)) asked.labels.push_back(label->GetLabel().utf8_string());
  m_asked.push_back(asked);
  // Anything but wxID_NONE makes wx skip showing the dialog and return this value from ShowModal.
  return m_nAnswer;
}
