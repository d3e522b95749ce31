#include "path_list.h"

#include <windows.h>

#include <vector>

namespace {

/// One entry's place in the value: [begin, end).
struct CSpan {
  size_t begin;
  size_t end;
};

std::vector<CSpan> Entries(const std::wstring& list) {
  std::vector<CSpan> spans;
  if (list.empty()) return spans;
  size_t begin = 0;
  for (;;) {
    const size_t end = list.find(L';', begin);
    spans.push_back(CSpan{begin, end == std::wstring::npos ? list.size() : end});
    if (end == std::wstring::npos) break;
    begin = end + 1;
  }
  return spans;
}

/// The folder name as compared: without trailing backslashes.
std::wstring Trimmed(std::wstring name) {
  while (name.size() > 1 && name.back() == L'\\') name.pop_back();
  return name;
}

/// Equal as the file system compares names: case aside, by the system's
/// own table (as for file names, not by the user's locale).
bool SameFolder(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

/// The index in `spans` of the last entry equal to `entry`, or -1.
long LastMatch(const std::wstring& list, const std::vector<CSpan>& spans, const std::wstring& entry) {
  const std::wstring wanted = Trimmed(entry);
  if (wanted.empty()) return -1;
  for (size_t i = spans.size(); i-- > 0;)
    if (SameFolder(Trimmed(list.substr(spans[i].begin, spans[i].end - spans[i].begin)), wanted))
      return static_cast<long>(i);
  return -1;
}

}  // namespace

bool PathListHas(const std::wstring& list, const std::wstring& entry) {
  return LastMatch(list, Entries(list), entry) >= 0;
}

std::wstring PathListAdd(const std::wstring& list, const std::wstring& entry) {
  if (PathListHas(list, entry)) return list;
  if (list.empty()) return entry;
  return list + L";" + entry;
}

std::wstring PathListRemove(const std::wstring& list, const std::wstring& entry) {
  const std::vector<CSpan> spans = Entries(list);
  const long found = LastMatch(list, spans, entry);
  if (found < 0) return list;
  const CSpan span = spans[static_cast<size_t>(found)];
  if (spans.size() == 1) return std::wstring();
  // The separator before the entry goes with it; the first entry takes the
  // one after it instead.
  if (found > 0) return list.substr(0, span.begin - 1) + list.substr(span.end);
  return list.substr(span.end + 1);
}
