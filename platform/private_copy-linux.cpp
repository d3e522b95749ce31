/*
 * Keeps a fixed table of temporary files and their folders so that a SIGPIPE handler can remove
 * them, and sweeps up folders that ended processes left behind. Registering fills a slot and sets
 * up the handler on first use; removal needs just unlink and rmdir, which a signal handler may
 * call. Folder names carry the process id, which the sweep reads back to test whether the owner
 * still runs.
 */
#include "platform/private_copy.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {
constexpr int SLOTS = 8;
// Fixed arrays, since a signal handler must not allocate or lock. `used` claims a slot for
// filling; `ready` is set last, once both paths are complete.
struct CSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  char folder[PATH_MAX];
  char file[PATH_MAX];
};
CSlot g_slots[SLOTS];
std::atomic<bool> g_pipeHandled{false};

void OnBrokenPipe(int) {
  RemovePrivateCopies();
  // Ends the program as SIGPIPE would have: it is blocked while this runs
  // and taken with its default action once the handler returns.
  signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
}

void HandleBrokenPipe() {
  if (g_pipeHandled.exchange(true)) return;
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;  // ignored on purpose
  struct sigaction handler {};
  handler.sa_handler = OnBrokenPipe;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGPIPE, &handler, nullptr);
}
}  // namespace

int RegisterPrivateCopy(const std::string& folder, const std::string& file) {
  // A length equal to PATH_MAX is refused too, as the terminator needs a byte.
  if (folder.size() >= PATH_MAX || file.size() >= PATH_MAX) return -1;
  HandleBrokenPipe();
  for (int i = 0; i < SLOTS; ++i) {
    bool expected = false;
    if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_slots[i].folder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_slots[i].file, file.c_str(), file.size() + 1);
    g_slots[i].ready.store(true);
    return i;
  }
  return -1;
}

void UnregisterPrivateCopy(int slot) {
  if (slot < 0 || slot >= SLOTS) return;
  // Withdrawn before the slot is freed, so its next owner starts with `ready` false.
  g_slots[slot].ready.store(false);
  g_slots[slot].used.store(false);
}

void RemovePrivateCopies() {
  for (CSlot& slot : g_slots) {
    // The exchange lets one caller take each slot; the file goes first because rmdir needs an
    // empty folder.
    if (!slot.ready.exchange(false)) continue;
    unlink(slot.file);
    rmdir(slot.folder);
  }
}

std::string PrivateFolderName(const std::string& prefix, const std::string& unique) {
  return prefix + std::to_string(static_cast<long>(getpid())) + "-" + unique;
}

bool MakeFolderPrivate(const std::string& folder) { return chmod(folder.c_str(), 0700) == 0; }

void MakeFilePrivate(const std::string& file) { chmod(file.c_str(), 0600); }

int RemoveStalePrivateFolders(const std::string& temp, const std::string& prefix) {
  int removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    // After the prefix, "1234-ab" gives 1234 and stops at the '-'; names of another form are
    // skipped.
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    struct stat status {};
    // lstat does not follow links, so a symbolic link fails the folder test and stays.
    if (lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid()) continue;
    // Its owner is gone (a live process of that id keeps it, whoever it is).
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
  }
  return removed;
}
