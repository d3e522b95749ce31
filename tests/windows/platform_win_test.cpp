// The Windows edges of the platform layer: UTF-16 to UTF-8 and back, a HEX
// file whose path is not ASCII, the system's error texts, the wake event.
#include <gtest/gtest.h>

#include <fstream>

#include "image/hex_image.h"
#include "platform/file_path.h"
#include "platform/wake_event.h"
#include "tests/windows/win_test_support.h"

namespace {

TEST(PlatformWin, TextRoundTripsBetweenUtf8AndUtf16) {
  // The literal is split because a hex escape takes in every hex digit that follows: the f of
  // "fung" would become part of \xBC.
  const std::string utf8 =
      "Pr\xC3\xBC"
      "fung \xE6\xB5\x8B\xE8\xAF\x95 \xF0\x9F\x94\x8C";  // Prüfung 测试 🔌
  const std::wstring wide = WideFromUtf8(utf8);
  // The last character lies above U+FFFF and becomes two UTF-16 units, D83D and DD0C, so surrogate
  // pairs are covered too.
  EXPECT_EQ(wide, L"Pr\u00fcfung \u6d4b\u8bd5 \U0001F50C");
  EXPECT_EQ(Utf8FromWide(wide), utf8);
  EXPECT_EQ(WideFromUtf8(""), L"");
  // The cast passes a null wide string pointer, which has to give an empty string.
  EXPECT_EQ(Utf8FromWide(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(PlatformWin, HexFileUnderANonAsciiPathLoads) {
  CScratchDir scratch;
  // Wide literals keep the folder's name independent of the system's code page.
  const std::filesystem::path folder = scratch.Folder() / L"Pr\u00fcfung \u6d4b\u8bd5";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PathFromUtf8(LOADER_TEST_DATA_DIR "/sample.hex"), folder / L"\u00e9.hex");
  const std::string path = Utf8FromWide((folder / L"\u00e9.hex").wstring());

  CHexImage image;
  ASSERT_TRUE(image.LoadHexFile(path)) << image.LoadError();
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  image.BuildImage(&start, &length, &crc);
  EXPECT_EQ(start, 0x9D000000u);
  EXPECT_GT(length, 0u);

  // Only the file is missing, its folder exists; otherwise the system would report a missing path,
  // a different error.
  const std::string missing = Utf8FromWide((folder / L"\u00e0.hex").wstring());
  EXPECT_FALSE(image.LoadHexFile(missing));
  // The system's text, not the C runtime's "No such file or directory".
  EXPECT_EQ(image.LoadError(), "cannot open " + missing + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
  // Opening a folder gets a fixed text of its own, not one from SystemErrorText.
  EXPECT_FALSE(image.LoadHexFile(Utf8FromWide(folder.wstring())));
  EXPECT_EQ(image.LoadError(), "cannot open " + Utf8FromWide(folder.wstring()) + ": Is a directory");
}

TEST(PlatformWin, SystemErrorTextHasNoLineEndOrClosingPeriod) {
  // An unknown code must still give a text that is not empty.
  for (const unsigned long code : {0x5ul, 0x2ul, 0xDEADul}) {  // access denied, file not found, unknown
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.back(), '.');
  }
}

TEST(PlatformWin, WakeEventStaysSignalledUntilCleared) {
  CWakeEvent wake;
  ASSERT_NE(wake.Handle(), NO_WAKE_HANDLE);
  const HANDLE event = reinterpret_cast<HANDLE>(wake.Handle());
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  wake.Signal();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The second wait shows that waiting does not reset the event; an auto-reset event would time
  // out here.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  wake.Clear();
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}
}  // namespace
