#pragma once
// Driving a dialog from a test on any system: event pumping, and answering
// modal dialogs without showing them.
#include <wx/modalhook.h>

#include <functional>
#include <string>
#include <vector>

/// Runs the dialog's event handling (queued notifications, timers, GTK
/// events) until `done` holds or `timeoutMs` has passed; true when it held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000);
/// Runs the event handling for about `ms` milliseconds.
void PumpFor(int ms);

/// Answers every modal dialog (message boxes, the about box) without
/// showing it, and records what was asked.
class CModalAnswer : public wxModalDialogHook {
 public:
  struct CAsked {
    std::string strClass;  ///< wx class name of the dialog
    std::string strTitle;
    std::string strMessage;           ///< message boxes only
    long nStyle = 0;                  ///< message boxes only: wxYES_NO, wxICON_QUESTION, ...
    std::vector<std::string> labels;  ///< texts of the dialog's static texts
  };
  explicit CModalAnswer(int answer) : m_nAnswer(answer) { Register(); }
  ~CModalAnswer() override { Unregister(); }
  std::vector<CAsked> m_asked;

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}

 private:
  int m_nAnswer;
};
