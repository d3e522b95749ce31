#pragma once
// The list of folders in a PATH value ("C:\A;%SystemRoot%;D:\B"), changed one
// entry at a time: everything else in the value, empty entries and the
// spelling of each, stays exactly as it was.
#include <string>

/// True when `entry` is one of the value's entries. Entries compare as
/// Windows compares folder names: case aside, and a trailing backslash aside.
bool PathListHas(const std::wstring& list, const std::wstring& entry);

/// `list` with ";entry" appended (`entry` alone for an empty list), so that
/// removing it gives the list back to the character. Unchanged when the
/// entry is already there.
std::wstring PathListAdd(const std::wstring& list, const std::wstring& entry);

/// `list` without the last entry equal to `entry` and the separator that
/// went with it; unchanged when there is none. Adding an entry and removing
/// it again gives the list back as it was.
std::wstring PathListRemove(const std::wstring& list, const std::wstring& entry);
