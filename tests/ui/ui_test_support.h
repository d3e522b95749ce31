#pragma once
// Helpers of the dialog tests: event pumping, a simulated board in a child
// process, recorders of message boxes and modal dialogs, a temporary folder.
#include <sys/types.h>

#include <wx/modalhook.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/message_box.h"

/// Runs the dialog's event handling (queued notifications, timers, GTK
/// events) until `done` holds or `timeoutMs` has passed; true when it held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000);
/// Runs the event handling for about `ms` milliseconds.
void PumpFor(int ms);

/// A fresh folder under /tmp, removed with everything in it.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

/// board-sim in a child process. The first line it prints says where to
/// reach it; the destructor stops it (SIGTERM to its own pid) and reaps it.
class CBoardSim {
 public:
  explicit CBoardSim(const std::vector<std::string>& args);
  ~CBoardSim();
  CBoardSim(const CBoardSim&) = delete;
  CBoardSim& operator=(const CBoardSim&) = delete;

  bool Started() const { return !m_strFirstLine.empty(); }
  /// The first stdout line, e.g. "udp 127.0.0.1:40001".
  const std::string& FirstLine() const { return m_strFirstLine; }
  /// Word `index` (from 0) of the first line.
  std::string Word(size_t index) const;
  /// Stops the board and waits for its exit (files such as --dump are then written).
  void Stop();

 private:
  pid_t m_nPid = -1;
  int m_nStdout = -1;
  std::string m_strFirstLine;
};

/// Records every message box the engine's links and the dialog show
/// through the platform layer while it lives.
class CMessageRecorder {
 public:
  CMessageRecorder();
  ~CMessageRecorder();
  std::vector<CMessageBoxRequest> m_messages;
};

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

/// Path of a file of tests/ui/data.
std::string UiTestData(const std::string& name);
