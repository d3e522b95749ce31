/*
 * Checks how FormatMessageText expands numbered inserts with their printf-style formats, percent
 * escapes and line ends.
 */
#include <gtest/gtest.h>

#include "platform/format.h"

namespace {

TEST(FormatMessageText, Inserts) {
  // Each pattern gets the inserts 1 and -1, so %3 is out of range and stays as written. %0 ends
  // the text, and a bare line feed gains a CR.
  const struct {
    std::string pattern;
    std::string expected;
  } cases[] = {
      {"Bootloader Firmware Version: %1!d!.%2!d!", "Bootloader Firmware Version: 1.-1"},
      {"0x%1!X!", "0x1"},
      {"%1 and %2", "1 and -1"},
      {"100%% sure%0 not shown", "100% sure"},
      {"a%nb", "a\r\nb"},
      {"\n", "\r\n"},
      {"keeps\r\nCR LF", "keeps\r\nCR LF"},
      {"%3 has no insert", "%3 has no insert"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatMessageText(c.pattern, {int64_t{1}, int64_t{-1}}), c.expected) << c.pattern;
}

TEST(FormatMessageText, UsbNotFoundMessage) {
  EXPECT_EQ(
      FormatMessageText("USB Device with VID= 0x%1!X! and PID= 0x%2!X! is not found", {int64_t{0x4D8}, int64_t{0x3C}}),
      "USB Device with VID= 0x4D8 and PID= 0x3C is not found");
}

TEST(FormatMessageText, StringInsertAndWidth) {
  EXPECT_EQ(FormatMessageText("%1!s!: %2!04X!", {std::string("crc"), int64_t{0x1A}}), "crc: 001A");
}

}  // namespace
