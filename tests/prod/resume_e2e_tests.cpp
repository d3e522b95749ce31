// `loader program --resume` (and `write --resume`) as a program, after runs
// cut off at several points: against the independent board
// (tests/support/python_board.py), which dies at a chosen program request
// (the flash it leaves is loaded into the next one), counts erases, data
// records and bytes programmed over flash that was no longer erased; and
// against board-sim over UDP and a pty, stopped by Ctrl-C. Flash dumps are
// compared with srec_cat's reading of the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core/hex_writer.h"
#include "tests/prod/flash_oracle.h"
#include "tests/support/board_sim.h"
#include "tests/support/loader_run.h"
#include "tests/support/python_board.h"

namespace {

constexpr int EXIT_VERIFY_FAILED = 1;
constexpr int EXIT_NO_RESPONSE = 5;
constexpr int EXIT_INTERRUPTED = 130;
/// 16 KiB in 16-byte records: 1,024 data records, one extended address and
/// the end record, 94 program requests of eleven records.
constexpr uint32_t IMAGE_SIZE = 16 * 1024;
constexpr int DATA_RECORDS = 1024;
constexpr int RECORDS = 1026;
constexpr int REQUESTS = 94;
/// The cut runs give up on the dead board quickly.
const std::vector<std::string> FAST = {"--timeout-scale", "0.05"};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The flash of a board cut off after `requests` program requests of a full
/// run of `image` (`tear`: the next request's first record half written),
/// written to `dump`; the cut run's JSON result line.
std::string CutRun(const std::string& image, int requests, bool tear, const std::string& dump) {
  CPythonBoard board;
  std::vector<std::string> faults = {"--cut-after", std::to_string(requests)};
  if (tear) faults.push_back("--tear");
  EXPECT_TRUE(board.Start(faults, dump));
  const CLoaderRun run = RunLoader(Concat(board.Link(), Concat(FAST, {"--json", "program", image})));
  board.Stop();
  EXPECT_EQ(run.nStatus, EXIT_NO_RESPONSE) << run.strErr;
  return run.LastOutLine();
}

/// A run of `args` against a board that starts with the flash in `load` and
/// dumps it to `dump`; the board is stopped before this returns.
CLoaderRun RunOn(CPythonBoard& board, const std::string& load, const std::string& dump,
                 const std::vector<std::string>& args) {
  EXPECT_TRUE(board.Start({"--load", load}, dump));
  const CLoaderRun run = RunLoader(Concat(board.Link(), args));
  board.Stop();
  return run;
}

}  // namespace

TEST(Resume, AfterACutOnlyTheRestIsSentWithoutAnEraseAndNoByteIsProgrammedTwice) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 21);
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  const struct {
    const char* name;
    int nRequests;  ///< program requests the board took before the cut
    const char* command;
  } cases[] = {
      {"first request", 0, "program"},
      {"middle", REQUESTS * 2 / 5, "program"},
      {"last request", REQUESTS - 1, "program"},
      {"middle, write", REQUESTS * 2 / 5, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = CutRun(image, c.nRequests, false, dir.File("cut.bin"));
    // The cut run says how far it got and how to go on.
    EXPECT_TRUE(Contains(cut, R"("records_acknowledged":)" + std::to_string(c.nRequests * 11) + ",")) << cut;
    EXPECT_TRUE(Contains(cut, "; run 'loader program --resume " + image + "' to go on\"")) << cut;

    CPythonBoard board;
    const CLoaderRun run = RunOn(board, dir.File("cut.bin"), dir.File("after.bin"), {c.command, image, "--resume"});
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(board.Count("erase"), 0);
    EXPECT_EQ(board.Count("overwrites"), 0);
    EXPECT_TRUE(SameFlash(dir.File("after.bin"), oracle));
    const int held = std::min(c.nRequests * 11 - 1, DATA_RECORDS);  // the extended-address record comes first
    EXPECT_EQ(board.Count("records"), DATA_RECORDS - std::max(held, 0));
    EXPECT_TRUE(Contains(run.strErr, "board holds the first " + std::to_string(std::max(c.nRequests * 11, 0)) + " of " +
                                         std::to_string(RECORDS) + " records"))
        << run.strErr;
    EXPECT_TRUE(Contains(run.strErr, "\nVerification successfull\n")) << run.strErr;
    if (c.nRequests == REQUESTS * 2 / 5) {
      EXPECT_LT(board.Count("records") * 100, DATA_RECORDS * 65);
      // The summary counts what this run sent: the rest and the extended address before it.
      if (std::string(c.command) == "program") {
        EXPECT_TRUE(Contains(run.strErr, "(" + std::to_string(RECORDS - c.nRequests * 11 + 1) + " records in "))
            << run.strErr;
      }
    }
  }
}

// Re-blocked and left-out records are the records the runs send, cut and resumed alike.
TEST(Resume, ShapedRecordsCountAsTheRecordsSent) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 27, 3);  // every third page blank
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  for (const std::vector<std::string>& shape :
       {std::vector<std::string>{"--record-size", "40"}, std::vector<std::string>{"--skip-blank"}}) {
    SCOPED_TRACE(shape.front());
    CPythonBoard cut;
    ASSERT_TRUE(cut.Start({"--cut-after", "12"}, dir.File("cut.bin")));
    EXPECT_EQ(RunLoader(Concat(cut.Link(), Concat(FAST, Concat({"program", image}, shape)))).nStatus, EXIT_NO_RESPONSE);
    cut.Stop();
    CPythonBoard board;
    const CLoaderRun run =
        RunOn(board, dir.File("cut.bin"), dir.File("after.bin"), Concat({"program", image, "--resume"}, shape));
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_TRUE(Contains(run.strErr, "board holds the first 132 of ")) << run.strErr;
    EXPECT_EQ(board.Count("erase"), 0);
    EXPECT_EQ(board.Count("overwrites"), 0);
    EXPECT_TRUE(SameFlash(dir.File("after.bin"), oracle));
  }
}

TEST(Resume, ATornRecordIsOnlyWrittenAgainAfterAnErase) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 22);
  CutRun(image, 30, true, dir.File("torn.bin"));
  CPythonBoard board;
  const CLoaderRun run = RunOn(board, dir.File("torn.bin"), dir.File("after.bin"), {"program", image, "--resume"});
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(board.Count("erase"), 1);
  EXPECT_EQ(board.Count("overwrites"), 0);
  EXPECT_TRUE(Contains(run.strErr,
                       "\nthe board's flash is not an interrupted run of this file: programming it from the start\n"))
      << run.strErr;
  EXPECT_TRUE(SameFlash(dir.File("after.bin"), OracleFlash(dir, image)));

  // write never erases: it says so and ends, the flash as it was.
  CPythonBoard writing;
  const CLoaderRun write = RunOn(writing, dir.File("torn.bin"), dir.File("written.bin"), {"write", image, "--resume"});
  EXPECT_EQ(write.nStatus, EXIT_VERIFY_FAILED) << write.strErr;
  EXPECT_EQ(writing.Count("program"), 0);
  EXPECT_EQ(ReadBinaryFile(dir.File("written.bin")), ReadBinaryFile(dir.File("torn.bin")));
  EXPECT_TRUE(Contains(write.strErr, "'loader program " + image + "' erases the flash")) << write.strErr;
}

TEST(Resume, AnotherImageIsErasedFirstAndAWholeImageIsLeftAlone) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 23);
  const std::string other = WriteImage(dir, "other.hex", IMAGE_SIZE / 2, 24);
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  for (const std::string& file : {image, other}) {
    CPythonBoard board;
    ASSERT_TRUE(board.Start({}, dir.File(file == image ? "whole.bin" : "other.bin")));
    ASSERT_EQ(RunLoader(Concat(board.Link(), {"program", file})).nStatus, 0);
    board.Stop();
  }

  CPythonBoard foreign;
  const CLoaderRun run = RunOn(foreign, dir.File("other.bin"), dir.File("after.bin"), {"program", image, "--resume"});
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_EQ(foreign.Count("erase"), 1);
  EXPECT_EQ(foreign.Count("overwrites"), 0);
  EXPECT_TRUE(Contains(run.strErr, "not an interrupted run of this file")) << run.strErr;
  EXPECT_TRUE(SameFlash(dir.File("after.bin"), oracle));

  CPythonBoard holding;
  const CLoaderRun whole =
      RunOn(holding, dir.File("whole.bin"), dir.File("same.bin"), {"--json", "program", image, "--resume"});
  EXPECT_EQ(whole.nStatus, 0) << whole.strErr;
  EXPECT_EQ(holding.Count("erase"), 0);
  EXPECT_EQ(holding.Count("program"), 0);
  EXPECT_TRUE(Contains(whole.strOut, "board already holds the whole image")) << whole.strOut;
  EXPECT_TRUE(Contains(whole.LastOutLine(), R"("outcome":"success","exit":0,"verified":true)")) << whole.strOut;

  // --if-changed comes first: its check settles it, no probe follows.
  CPythonBoard checked;
  const CLoaderRun both =
      RunOn(checked, dir.File("whole.bin"), dir.File("checked.bin"), {"program", image, "--resume", "--if-changed"});
  EXPECT_EQ(both.nStatus, 0) << both.strErr;
  EXPECT_TRUE(Contains(both.strErr, "board already holds this image (CRC")) << both.strErr;
  EXPECT_FALSE(Contains(both.strErr, "resume: started")) << both.strErr;
  EXPECT_EQ(checked.Count("erase") + checked.Count("program"), 0);
}

TEST(Resume, AFileInDescendingOrderGetsTheFullRunAndSaysWhy) {
  CScratchDir dir;
  CHexWriter writer;
  writer.Linear(0x9D00);
  for (int i = 63; i >= 0; --i)
    writer.Data(static_cast<uint16_t>(i * 16), std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
  writer.End();
  const std::string image = dir.File("down.hex");
  ASSERT_TRUE(writer.Save(image));
  CutRun(image, 3, false, dir.File("cut.bin"));
  CPythonBoard board;
  const CLoaderRun run = RunOn(board, dir.File("cut.bin"), dir.File("after.bin"), {"program", image, "--resume"});
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  EXPECT_TRUE(Contains(run.strErr,
                       "this file cannot be resumed: its data records are not in ascending address order: "
                       "programming it from the start\n"))
      << run.strErr;
  EXPECT_EQ(board.Count("erase"), 1);
  EXPECT_EQ(board.Count("verify"), 1);
  EXPECT_TRUE(SameFlash(dir.File("after.bin"), OracleFlash(dir, image)));
}

TEST(Resume, SeveralBoardsEachGoOnWhereTheirRunStopped) {
  CScratchDir dir;
  const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 25);
  CutRun(image, 10, false, dir.File("a-cut.bin"));
  CutRun(image, 60, false, dir.File("b-cut.bin"));
  CPythonBoard a;
  CPythonBoard b;
  ASSERT_TRUE(a.Start({"--load", dir.File("a-cut.bin")}, dir.File("a.bin")));
  ASSERT_TRUE(b.Start({"--load", dir.File("b-cut.bin")}, dir.File("b.bin")));
  const CLoaderRun run = RunLoader(Concat(Concat(a.Link(), b.Link()), {"program", image, "--resume"}));
  a.Stop();
  b.Stop();
  EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
  const std::vector<uint8_t> oracle = OracleFlash(dir, image);
  for (CPythonBoard* board : {&a, &b}) {
    EXPECT_EQ(board->Count("erase"), 0);
    EXPECT_EQ(board->Count("overwrites"), 0);
  }
  EXPECT_EQ(a.Count("records"), DATA_RECORDS - (10 * 11 - 1));
  EXPECT_EQ(b.Count("records"), DATA_RECORDS - (60 * 11 - 1));
  EXPECT_TRUE(SameFlash(dir.File("a.bin"), oracle));
  EXPECT_TRUE(SameFlash(dir.File("b.bin"), oracle));
}

// A run stopped by Ctrl-C on board-sim, then resumed on the same board.
TEST(Resume, BoardSimStoppedByCtrlCOverUdpAndAPty) {
  for (const SimTransport transport : {SimTransport::UDP, SimTransport::PTY}) {
    SCOPED_TRACE(TransportName(transport));
    CScratchDir dir;
    const std::string image = WriteImage(dir, "fw.hex", IMAGE_SIZE, 26);
    CBoardSim sim;
    // About 1.6 s of programming: the signal lands in it.
    ASSERT_TRUE(sim.Start(transport, {"-v", "--write-us-per-byte", "100", "--dump", dir.File("flash.bin")}, dir));
    CChildProcess loader;
    ASSERT_TRUE(StartLoader(loader, Concat(sim.LinkArgs(), {"--json", "program", image})));
    std::string line;
    while (loader.ReadLine(&line, LOADER_RUN_LIMIT_MS) && line.rfind(R"({"event":"progress")", 0) != 0) {
    }
    usleep(300 * 1000);
    loader.Signal(SIGINT);
    EXPECT_EQ(loader.Wait(LOADER_RUN_LIMIT_MS), EXIT_INTERRUPTED);
    const std::string result = SplitLines(loader.Out()).back();
    EXPECT_TRUE(Contains(result, R"("step":"program")")) << result;
    EXPECT_TRUE(Contains(
        result, "records: the flash holds a partial image; run 'loader program --resume " + image + "' to go on\""))
        << result;
    EXPECT_TRUE(Contains(result, R"("records_acknowledged":)")) << result;

    const CLoaderRun run = RunLoader(Concat(sim.LinkArgs(), {"program", image, "--resume"}));
    sim.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_TRUE(Contains(run.strErr, "records (")) << run.strErr;
    size_t erases = 0;
    for (const std::string& l : SplitLines(sim.Errors())) erases += l.rfind("board-sim: request 2,", 0) == 0 ? 1 : 0;
    EXPECT_EQ(erases, 1u) << "only the first run's";
    EXPECT_TRUE(SameFlash(dir.File("flash.bin"), OracleFlash(dir, image)));
  }
}
