// Helpers of the dialog tests.
#include "ui_test_support.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

CTempDir::CTempDir() {
  char pattern[] = "/tmp/loader-ui-XXXXXX";
  if (mkdtemp(pattern)) m_strPath = pattern;
}

CTempDir::~CTempDir() {
  std::error_code ignored;
  if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ignored);
}

CBoardSim::CBoardSim(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return;
  m_nPid = fork();
  if (m_nPid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    static std::string program = LOADER_BOARD_SIM;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  m_nStdout = fds[0];
  if (m_nPid < 0) return;
  // The first line comes once the transport is ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{m_nStdout, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(m_nStdout, &c, 1) != 1) break;
    if (c == '\n') {
      m_strFirstLine = line;
      break;
    }
    line += c;
  }
}

CBoardSim::~CBoardSim() {
  Stop();
  if (m_nStdout >= 0) close(m_nStdout);
}

void CBoardSim::Stop() {
  if (m_nPid <= 0) return;
  kill(m_nPid, SIGTERM);
  int status = 0;
  waitpid(m_nPid, &status, 0);
  m_nPid = -1;
}

std::string CBoardSim::Word(size_t index) const {
  std::istringstream words(m_strFirstLine);
  std::string word;
  for (size_t i = 0; i <= index; ++i)
    if (!(words >> word)) return {};
  return word;
}

CMessageRecorder::CMessageRecorder() {
  SetMessageBoxHandler([this](const CMessageBoxRequest& r) { m_messages.push_back(r); });
}

CMessageRecorder::~CMessageRecorder() { SetMessageBoxHandler({}); }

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
  return m_nAnswer;
}

std::string UiTestData(const std::string& name) { return std::string(LOADER_UI_TEST_DATA) + "/" + name; }
