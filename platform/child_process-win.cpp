#include "platform/child_process.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/win32.h"

struct CChildProgram::CState {
  HANDLE process = nullptr;
  DWORD processId = 0;
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  /// Guards `reaped` against a signal sent while Wait closes the handle.
  std::mutex mutex;
  bool reaped = false;
};

namespace {

void CloseIfSet(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

/// One argument as CommandLineToArgvW and the C runtime read it back:
/// quoted when it holds blanks or quotes (or is empty), backslashes doubled
/// only where a quote follows them.
std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      quoted.append(backslashes * 2 + 1, L'\\');
    else
      quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

/// The job every child joins: it kills them all when its last handle
/// closes, which happens when this process ends, however it ends. Created
/// once, never inherited, never closed; null when it could not be made.
HANDLE ChildrenJob() {
  static const HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

/// Starts argv[0] with `input`, `output` and `errors` as its standard
/// handles; empty, or what failed with the system's error left in
/// GetLastError.
std::string Launch(const std::vector<std::string>& argv, HANDLE input, HANDLE output, HANDLE errors,
                   PROCESS_INFORMATION* info) {
  // The child inherits these three handles and no other, whatever else of
  // the parent's happens to be inheritable (another child's pipes).
  HANDLE inherited[] = {input, output, errors};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listStorage(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return "cannot prepare the child's handles";
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    SetLastError(error);
    return "cannot prepare the child's handles";
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = list;

  std::wstring commandLine;
  for (const std::string& arg : argv) {
    if (!commandLine.empty()) commandLine.push_back(L' ');
    commandLine += QuoteArgument(WideFromUtf8(arg));
  }
  const std::wstring program = WideFromUtf8(argv[0]);
  // A process group of its own: Ctrl-C at the console reaches the parent
  // alone, which passes a Ctrl-Break on with Interrupt.
  // Suspended until it is in the job, so that it cannot start a process of
  // its own outside it.
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED,
                                      nullptr, nullptr, &startup.StartupInfo, info);
  DWORD error = GetLastError();
  if (started) {
    const HANDLE job = ChildrenJob();
    if (job == nullptr || !AssignProcessToJobObject(job, info->hProcess)) {
      // A child that would outlive this process is not started at all.
      error = job == nullptr ? error : GetLastError();
      TerminateProcess(info->hProcess, 1);
      CloseHandle(info->hThread);
      CloseHandle(info->hProcess);
      DeleteProcThreadAttributeList(list);
      SetLastError(error);
      return "cannot tie " + argv[0] + " to this program's lifetime (job object)";
    }
    ResumeThread(info->hThread);
  }
  DeleteProcThreadAttributeList(list);
  SetLastError(error);
  return started ? std::string() : "cannot start " + argv[0];
}

size_t ReadSome(HANDLE pipe, char* buffer, size_t size) {
  if (pipe == nullptr) return 0;
  DWORD got = 0;
  const DWORD ask = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
  // ERROR_BROKEN_PIPE: the child has closed its end, the normal end.
  if (!ReadFile(pipe, buffer, ask, &got, nullptr)) return 0;
  return got;
}

}  // namespace

CChildProgram::CChildProgram() : m_pState(std::make_unique<CState>()) {}

CChildProgram::~CChildProgram() {
  if (m_pState->process != nullptr && !m_pState->reaped) {
    TerminateProcess(m_pState->process, 1);
    WaitForSingleObject(m_pState->process, INFINITE);
  }
  CloseIfSet(m_pState->process);
  CloseIfSet(m_pState->outRead);
  CloseIfSet(m_pState->errRead);
}

bool CChildProgram::Start(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    *error = "no program to start";
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  const auto fail = [&](const std::string& what) {
    *error = what + ": " + SystemErrorText(GetLastError());
    for (HANDLE* handle : {&outRead, &outWrite, &errRead, &errWrite, &input}) CloseIfSet(*handle);
    return false;
  };
  if (input == INVALID_HANDLE_VALUE) return fail("cannot open NUL");
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
    return fail("cannot make a pipe");
  // The parent's ends stay here.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  PROCESS_INFORMATION info{};
  const std::string failed = Launch(argv, input, outWrite, errWrite, &info);
  const DWORD startError = GetLastError();
  CloseIfSet(outWrite);
  CloseIfSet(errWrite);
  CloseIfSet(input);
  if (!failed.empty()) {
    SetLastError(startError);
    return fail(failed);
  }
  CloseHandle(info.hThread);
  m_pState->process = info.hProcess;
  m_pState->processId = info.dwProcessId;
  m_pState->outRead = outRead;
  m_pState->errRead = errRead;
  m_pState->reaped = false;
  return true;
}

size_t CChildProgram::ReadOutput(char* buffer, size_t size) { return ReadSome(m_pState->outRead, buffer, size); }

size_t CChildProgram::ReadErrors(char* buffer, size_t size) { return ReadSome(m_pState->errRead, buffer, size); }

void CChildProgram::Interrupt() {
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  // Reaches the child only where it shares the parent's console.
  if (m_pState->process != nullptr && !m_pState->reaped)
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, m_pState->processId);
}

void CChildProgram::Kill() {
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  if (m_pState->process != nullptr && !m_pState->reaped) TerminateProcess(m_pState->process, 1);
}

CChildExit CChildProgram::Wait() {
  CChildExit result;
  if (m_pState->process == nullptr) return result;
  WaitForSingleObject(m_pState->process, INFINITE);
  std::lock_guard<std::mutex> lock(m_pState->mutex);
  DWORD code = 0;
  if (GetExitCodeProcess(m_pState->process, &code)) {
    result.bExited = true;
    result.nStatus = static_cast<int>(code);
  }
  m_pState->reaped = true;
  return result;
}

std::string CurrentExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return Utf8FromWide(path);
    }
    path.resize(path.size() * 2);
  }
}
