/*
 * Keeps a mutex-guarded table of temporary files and their folders, so that whatever is still
 * registered can be deleted in one go. A slot number is an index into that table; entries are
 * marked unused but not erased, so the numbers held by callers stay valid. Folder names carry the
 * process id, which the sweep for stale folders reads back to tell whether the owner still runs.
 */
#include "platform/private_copy.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/win32.h"

namespace {
struct CCopy {
  std::wstring folder;
  std::wstring file;
  bool used = false;
};
std::mutex g_mutex;
std::vector<CCopy> g_copies;

/// The process with this id still runs (or cannot be looked at, which
/// counts as running).
bool ProcessRuns(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // An id that belongs to no process gives ERROR_INVALID_PARAMETER; other failures, such as denied
  // access, count as running, so that folder is kept.
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // A process object can outlast its process while a handle to it is open, so opening it proves
  // nothing yet.
  const bool runs = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return runs;
}
}  // namespace

int RegisterPrivateCopy(const std::string& folder, const std::string& file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = 0; i < g_copies.size(); ++i) {
    if (g_copies[i].used) continue;
    g_copies[i] = {WideFromUtf8(folder), WideFromUtf8(file), true};
    return static_cast<int>(i);
  }
  g_copies.push_back({WideFromUtf8(folder), WideFromUtf8(file), true});
  return static_cast<int>(g_copies.size() - 1);
}

void UnregisterPrivateCopy(int slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (slot >= 0 && static_cast<size_t>(slot) < g_copies.size()) g_copies[static_cast<size_t>(slot)].used = false;
}

void RemovePrivateCopies() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (CCopy& copy : g_copies) {
    if (!copy.used) continue;
    // The file goes first: RemoveDirectoryW only removes an empty folder.
    DeleteFileW(copy.file.c_str());
    RemoveDirectoryW(copy.folder.c_str());
    copy.used = false;
  }
}

std::string PrivateFolderName(const std::string& prefix, const std::string& unique) {
  return prefix + std::to_string(GetCurrentProcessId()) + "-" + unique;
}

// The user's temporary folder is the user's own already.
bool MakeFolderPrivate(const std::string&) { return true; }

void MakeFilePrivate(const std::string&) {}

int RemoveStalePrivateFolders(const std::string& temp, const std::string& prefix) {
  int removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(WideFromUtf8(temp)), error)) {
    const std::string name = Utf8FromWide(entry.path().filename().wstring());
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    // With prefix "run-", the name "run-1234-ab" gives 1234 and leaves `end` at the second '-'; a
    // name without digits gives 0 and is skipped.
    const unsigned long pid = std::strtoul(name.c_str() + prefix.size(), &end, 10);
    if (pid == 0 || end == nullptr || *end != '-') continue;
    std::error_code ignored;
    // symlink_status does not follow links, so a link to a folder is passed over.
    if (!std::filesystem::is_directory(entry.symlink_status(ignored)) || ProcessRuns(static_cast<DWORD>(pid))) continue;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
  }
  return removed;
}
