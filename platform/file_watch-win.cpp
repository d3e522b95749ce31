/*
 * Follows one file by keeping an overlapped ReadDirectoryChangesW open on its folder and comparing
 * the names it reports with the file's. Start opens the handles and issues the first read,
 * WaitForChange sleeps on the read's event and the wake event, and TakeEvents collects a finished
 * read and issues the next. The pending flag ties them together: while it is set the system may
 * write to the buffer, and without it a wait returns false at once.
 */
#include "platform/file_watch.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/file_path.h"
#include "platform/win32.h"

namespace {
/// What a writer, a rename over the file or its removal raise.
constexpr DWORD WATCHED_CHANGES = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                  FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD NOTIFY_BUFFER_BYTES = 16 * 1024;
}  // namespace

struct CFileWatch::CState {
  HANDLE folder = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  ///< the overlapped read's event
  HANDLE wake = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;  ///< a ReadDirectoryChangesW is under way
  // DWORD elements give the alignment that ReadDirectoryChangesW requires of its buffer; 16 * 1024
  // bytes make 4096 of them.
  std::vector<DWORD> buffer = std::vector<DWORD>(NOTIFY_BUFFER_BYTES / sizeof(DWORD));
  std::wstring name;

  // Reuses the one buffer and OVERLAPPED, so the previous read must have finished and its entries
  // must have been examined.
  bool Issue() {
    ResetEvent(done);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done;
    pending = ReadDirectoryChangesW(folder, buffer.data(), NOTIFY_BUFFER_BYTES, FALSE, WATCHED_CHANGES, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }
  /// True when the changes that arrived concern the file. An overflowed
  /// buffer (no entries) counts as a change: the file may be among them.
  bool Concerns(DWORD bytes) const {
    if (bytes == 0) return true;
    const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      // The length is in bytes and the name has no terminator: 10 bytes are 5 characters. The
      // comparison ignores case.
      const int length = static_cast<int>(info->FileNameLength / sizeof(wchar_t));
      if (CompareStringOrdinal(info->FileName, length, name.c_str(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
        return true;
      if (info->NextEntryOffset == 0) return false;
      at += info->NextEntryOffset;
    }
  }
};

CFileWatch::CFileWatch() : m_pState(std::make_unique<CState>()) {}

CFileWatch::~CFileWatch() {
  if (m_pState->pending) {
    // The buffer must outlive the read: cancel it and wait for the cancel.
    CancelIoEx(m_pState->folder, &m_pState->overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(m_pState->folder, &m_pState->overlapped, &ignored, TRUE);
  }
  if (m_pState->folder != INVALID_HANDLE_VALUE) CloseHandle(m_pState->folder);
  if (m_pState->done != nullptr) CloseHandle(m_pState->done);
  if (m_pState->wake != nullptr) CloseHandle(m_pState->wake);
}

bool CFileWatch::Start(const std::string& path, std::string* error) {
  const std::filesystem::path file = PathFromUtf8(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = L".";
  m_pState->name = file.filename().wstring();
  // Both events are manual-reset: a Wake that comes before the wait stays set until WaitForChange
  // resets it.
  m_pState->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_pState->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_pState->folder =
      CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (m_pState->done == nullptr || m_pState->wake == nullptr || m_pState->folder == INVALID_HANDLE_VALUE ||
      !m_pState->Issue()) {
    *error = "cannot watch " + Utf8FromWide(folder.wstring()) + ": " + SystemErrorText(GetLastError());
    return false;
  }
  return true;
}

bool CFileWatch::TakeEvents() {
  DWORD bytes = 0;
  const bool read = GetOverlappedResult(m_pState->folder, &m_pState->overlapped, &bytes, FALSE) != 0;
  m_pState->pending = false;
  // A failed read counts as a change. The entries are examined before Issue, which hands the
  // buffer back to the system.
  const bool changed = !read || m_pState->Concerns(bytes);
  m_pState->Issue();
  return changed;
}

bool CFileWatch::WaitForChange(uint32_t timeoutMs) {
  if (!m_pState->pending) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Recomputed each round so that changes to other files do not extend the timeout: 200 ms into
    // a wait of 500, 300 remain.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const HANDLE handles[2] = {m_pState->done, m_pState->wake};
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, wait);
    if (which == WAIT_OBJECT_0 + 1) {
      ResetEvent(m_pState->wake);
      return false;
    }
    if (which != WAIT_OBJECT_0) return false;  // the time is up
    if (TakeEvents()) return true;
    // The next read could not be issued, so nothing would signal its event any more.
    if (!m_pState->pending) return false;
  }
}

void CFileWatch::Wake() {
  if (m_pState->wake != nullptr) SetEvent(m_pState->wake);
}
