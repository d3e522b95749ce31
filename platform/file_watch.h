#pragma once
// Following a file that another program writes (a build): when it is
// written, replaced, created or removed.
#include <cstdint>
#include <memory>
#include <string>

/// Watches one file through its folder, so that a file replaced by a rename
/// (as editors and build tools save) is still followed.
class CFileWatch {
 public:
  CFileWatch();
  ~CFileWatch();
  CFileWatch(const CFileWatch&) = delete;
  CFileWatch& operator=(const CFileWatch&) = delete;

  /// Starts watching `path` (UTF-8). False, with the system's reason in
  /// `*error`, when its folder cannot be watched.
  bool Start(const std::string& path, std::string* error);
  /// Waits up to `timeoutMs` for a change of the file: true when one came
  /// (all changes since the last call count as one); false on timeout and
  /// after Wake.
  bool WaitForChange(uint32_t timeoutMs);
  /// Ends the wait under way, or the next one, at once; any thread.
  void Wake();

 private:
  /// Reads the events that arrived; true when one concerned the file.
  bool TakeEvents();

  struct CState;
  std::unique_ptr<CState> m_pState;
};
