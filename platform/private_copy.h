#pragma once
// Private temporary copies that must not outlive the program: a production
// run copies the HEX file into a folder of its own and hands the copy to
// the boards' loaders. The copy goes however the program ends where that can
// be done (a second stop request, a closed output pipe); what a killed
// program left is removed by the next run.
#include <string>

/// Registers `file` inside its own `folder`, both to be removed by
/// RemovePrivateCopies. On Linux this also makes a SIGPIPE (output to a
/// closed pipe, as `| head` leaves it) remove them before it ends the
/// program as before. A slot for UnregisterPrivateCopy, or -1 when none is
/// free.
int RegisterPrivateCopy(const std::string& folder, const std::string& file);
/// The copy of `slot` has been removed in the ordinary way.
void UnregisterPrivateCopy(int slot);
/// Removes every registered copy and its folder. Async-signal-safe on Linux;
/// called when a second stop request ends the program at once.
void RemovePrivateCopies();

/// The name of a private folder for this process: `prefix`, this process's
/// id, '-', `unique`.
std::string PrivateFolderName(const std::string& prefix, const std::string& unique);
/// Makes `folder` (fresh, empty) reachable by this user only; false with
/// errno set.
bool MakeFolderPrivate(const std::string& folder);
/// Makes `file` readable and writable by this user only.
void MakeFilePrivate(const std::string& file);
/// Removes the folders in `temp` that PrivateFolderName gave with `prefix`
/// to processes that have ended (a run that was killed), and that belong to
/// this user; the number removed.
int RemoveStalePrivateFolders(const std::string& temp, const std::string& prefix);
