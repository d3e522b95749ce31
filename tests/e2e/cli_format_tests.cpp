// What the command line writes for people, checked without a process: the
// progress line at every terminal width, numbers, and the "did you mean" guess.
#include <gtest/gtest.h>

#include "ops/statistics_text.h"

#include <string>

#include "cli/output/progress_bar.h"
#include "cli/options/suggest.h"
#include "cli/output/text_format.h"

namespace {

CProgressLine Programming(uint64_t done, uint64_t total, uint64_t rate) {
  CProgressLine line;
  line.strStep = "program";
  line.bMeasured = true;
  line.nDone = done;
  line.nTotal = total;
  line.nRate = rate;
  line.nElapsedMs = 1000;
  return line;
}

TEST(ProgressLine, FitsTheTerminalAndDropsTheBarFirst) {
  const CProgressLine half = Programming(512 * 1024, 1024 * 1024, 250 * 1024);
  const struct {
    int width;
    std::string text;
  } cases[] = {
      // The time left rounds up: 2.05 s is 0:03.
      {100, "program [###############...............]   50%  512 KiB/1.0 MiB  250 KiB/s  0:03 left"},
      {70, "program [#######........]   50%  512 KiB/1.0 MiB  250 KiB/s  0:03 left"},
      // Too narrow for ten cells: the figures alone.
      {60, "program   50%  512 KiB/1.0 MiB  250 KiB/s  0:03 left"},
      {20, "program   50%  512 K"},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(FormatProgressLine(half, c.width), c.text);
    EXPECT_LE(static_cast<int>(FormatProgressLine(half, c.width).size()), c.width);
  }
}

TEST(ProgressLine, EndsKnownAndNeverRunsPastTheTotal) {
  // No rate and no time left are guessed before a rate is known (a small
  // file can be sent within the clock's millisecond), nor time left at the end.
  EXPECT_EQ(FormatProgressLine(Programming(0, 2048, 0), 30), "program    0%  0 bytes/2.0 KiB");
  EXPECT_EQ(FormatPlainProgress(Programming(171, 1120, 0)), "program: 15% (171 of 1,120 bytes)");
  EXPECT_EQ(FormatProgressLine(Programming(4096, 2048, 900), 60),
            "program [##################]  100%  2.0 KiB/2.0 KiB  900 B/s");
  EXPECT_EQ(ProgressPercent(Programming(2047, 2048, 1)), 99);  // 100 only when all is sent
  EXPECT_EQ(FormatPlainProgress(Programming(419431, 1048576, 510 * 1024)),
            "program: 40% (419,431 of 1,048,576 bytes, 510 KiB/s)");
  CProgressLine erase;
  erase.strStep = "erase";
  erase.nElapsedMs = 1234;
  erase.nSpinnerPhase = 5;
  EXPECT_EQ(FormatProgressLine(erase, 80), "erase  /  1.2 s");
}

TEST(TextFormat, NumbersForPeople) {
  EXPECT_EQ(GroupedCount(0), "0");
  EXPECT_EQ(GroupedCount(999), "999");
  EXPECT_EQ(GroupedCount(1000), "1,000");
  EXPECT_EQ(GroupedCount(1048576), "1,048,576");
  EXPECT_EQ(SizeText(1), "1 byte");
  EXPECT_EQ(SizeText(1023), "1,023 bytes");
  EXPECT_EQ(SizeText(1536), "1.5 KiB");
  EXPECT_EQ(SizeText(200 * 1024), "200 KiB");
  EXPECT_EQ(RateText(498 * 1024 + 100), "498 KiB/s");
  EXPECT_EQ(RateText(999 * 1024), "999 KiB/s");
  EXPECT_EQ(RateText(1010 * 1024), "1.0 MiB/s");
  EXPECT_EQ(RateText(1000), "1.0 KiB/s");
  EXPECT_EQ(DurationText(999), "999 ms");
  EXPECT_EQ(DurationText(2100), "2.1 s");
  EXPECT_EQ(DurationText(125000), "2 min 05 s");
  EXPECT_EQ(CountOf(1, "resend"), "1 resend");
  EXPECT_EQ(CountOf(3, "resend"), "3 resends");
  // The dialog's link statistics group their digits as the command line does.
  CLinkStatistics statistics{};
  statistics.nRequests = 5963;
  statistics.nBytesSent = 1048576;
  const std::string line = LinkStatisticsText(statistics);
  EXPECT_NE(line.find("link: 5,963 requests"), std::string::npos) << line;
  EXPECT_NE(line.find("1,048,576 bytes out"), std::string::npos) << line;
}

TEST(Suggest, GuessesOnlyWhenOneCandidateIsClearlyMeant) {
  const std::vector<std::string> commands = {"program", "erase", "write", "verify", "version",
                                             "start",   "info",  "list",  "config", "doctor"};
  const struct {
    const char* word;
    const char* guess;
  } cases[] = {
      {"porgram", "program"},  // two letters swapped: one edit
      {"prog", "program"},     // the start of one command alone
      {"ver", ""},             // the start of two
      {"verison", "version"},
      {"ERASE", "erase"},
      {"flash", ""},  // nothing near
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ClosestMatch(c.word, commands), c.guess);
  }
  EXPECT_EQ(ClosestMatch("--usp", {"--usb", "--udp"}), "");  // as near to both
}

}  // namespace
