// The installer's PATH step: one entry added or removed, the rest of the
// value kept to the character, however long it is.
#include <gtest/gtest.h>

#include <string>

#include "packaging/windows/path_entry/path_list.h"

namespace {

const std::wstring DIR = L"C:\\Program Files\\loader";

TEST(PathList, AddingAndRemovingGivesTheValueBack) {
  // A PATH far beyond the 1,024 characters an installer string holds.
  std::wstring longPath = L"%SystemRoot%\\system32;%SystemRoot%";
  while (longPath.size() < 1500) longPath += L";C:\\Tools\\Some Vendor\\bin" + std::to_wstring(longPath.size());
  struct Case {
    std::wstring before;
    std::wstring added;
  };
  const Case cases[] = {
      {L"", DIR},
      {L"C:\\A", L"C:\\A;" + DIR},
      {L"C:\\A;", L"C:\\A;;" + DIR},  // the trailing ';' survives the round trip
      {L"C:\\A;;C:\\B", L"C:\\A;;C:\\B;" + DIR},
      {longPath, longPath + L";" + DIR},
  };
  for (const Case& c : cases) {
    const std::wstring added = PathListAdd(c.before, DIR);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(PathListAdd(added, DIR), added) << "added twice";
    EXPECT_EQ(PathListRemove(added, DIR), c.before);
  }
}

TEST(PathList, EntriesCompareAsFolderNames) {
  EXPECT_TRUE(PathListHas(L"C:\\A;c:\\program files\\LOADER\\;C:\\B", DIR));
  EXPECT_TRUE(PathListHas(L"C:\\\u00c9TUDES\\Loader", L"c:\\\u00e9tudes\\loader"));  // not ASCII alone
  EXPECT_FALSE(PathListHas(L"C:\\A;C:\\Program Files\\loader2;C:\\Program Files", DIR));
  EXPECT_FALSE(PathListHas(L"", DIR));
  EXPECT_EQ(PathListAdd(L"C:\\PROGRAM FILES\\LOADER\\", DIR), L"C:\\PROGRAM FILES\\LOADER\\");
}

TEST(PathList, RemovesOnlyTheOneEntry) {
  const struct {
    std::wstring before;
    std::wstring after;
  } cases[] = {
      {DIR, L""},
      {DIR + L";C:\\B", L"C:\\B"},
      {L"C:\\A;" + DIR + L";C:\\B", L"C:\\A;C:\\B"},
      {L"C:\\A;C:\\Program Files\\loader2;C:\\B", L"C:\\A;C:\\Program Files\\loader2;C:\\B"},
      // Listed twice by hand: the last one is the one an installer appended.
      {DIR + L";C:\\A;" + DIR, DIR + L";C:\\A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathListRemove(c.before, DIR), c.after) << std::string(c.before.begin(), c.before.end());
}

}  // namespace
