// The command line with ELF, S-record and raw binary files: `info` against
// each file's HEX twin, full runs over UDP against the independent board,
// and the files it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/loader_run.h"
#include "tests/support/python_board.h"
#include "tests/support/scratch_dir.h"

namespace {

// These strings are built in order of definition, so DATA_DIR has to stay above the two that are
// made from it.
const std::string DATA_DIR = LOADER_TEST_DATA_DIR;
const std::string MIPS = DATA_DIR + "/mips/";
const std::string FORMATS = DATA_DIR + "/formats/";

// Binary mode keeps every byte as stored, which the ELF and the flash dumps need. A file that
// cannot be opened gives an empty string, not an error, so callers find out from the size or from
// a later comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// `info --json` of `args`, with its "format" key left out.
std::string InfoFigures(const std::vector<std::string>& args, const std::string& format) {
  const CLoaderRun run = RunLoader(Concat({"info", "--json"}, args));
  EXPECT_EQ(run.nStatus, 0) << run.strErr;
  // The leading comma belongs to the key: cut out with it, the rest reads the same for every
  // format and can be compared as text.
  const std::string key = ",\"format\":\"" + format + "\"";
  const size_t at = run.strOut.find(key);
  EXPECT_NE(at, std::string::npos) << run.strOut;
  // Without the key the whole output is returned, so the caller's comparison still runs and shows
  // what was printed.
  return at == std::string::npos ? run.strOut : run.strOut.substr(0, at) + run.strOut.substr(at + key.size());
}

}  // namespace

TEST(Formats, InfoOfEachFormatGivesItsHexTwinsFigures) {
  const struct {
    std::vector<std::string> args;
    const char* format;
    std::string twin;
  } CASES[] = {
      {{MIPS + "fw.elf"}, "elf", MIPS + "fw.hex"},
      {{FORMATS + "fw-be.elf"}, "elf", FORMATS + "fw-be.hex"},
      {{FORMATS + "fw-64.elf"}, "elf", FORMATS + "fw-64.hex"},
      {{FORMATS + "fw.s37"}, "srec", FORMATS + "fw.s37.hex"},
      {{FORMATS + "fw-objcopy.srec"}, "srec", MIPS + "fw.hex"},
      {{FORMATS + "flash.bin"}, "bin", FORMATS + "flash.hex"},
      {{"--format", "bin", FORMATS + "flash.bin"}, "bin", FORMATS + "flash.hex"},
  };
  for (const auto& c : CASES) {
    // The file name comes last in each row, after any options.
    SCOPED_TRACE(c.args.back());
    const std::string twin = InfoFigures({c.twin}, "hex");
    // 2634022912 is 0x9D000000, the start of the flash window. Searching backwards from position 0
    // can only match a prefix. The check keeps two equally wrong outputs from passing as equal.
    EXPECT_EQ(twin.rfind("{\"start\":2634022912,\"length\":", 0), 0u) << twin;
    EXPECT_EQ(InfoFigures(c.args, c.format), twin);
  }
  // A binary at --address starts there, with the same length and CRC.
  const CLoaderRun moved = RunLoader({"info", FORMATS + "flash.bin", "--address", "0x9D010000"});
  const CLoaderRun there = RunLoader({"info", FORMATS + "flash.hex"});
  EXPECT_EQ(moved.nStatus, 0) << moved.strErr;
  EXPECT_EQ(moved.strOut.rfind("start 0x9D010000 length 4144 crc ", 0), 0u) << moved.strOut;
  // The first 16 characters ("start " and a ten-character address) differ on purpose, so the
  // comparison begins at " length".
  EXPECT_EQ(moved.strOut.substr(16, moved.strOut.find(" format") - 16),
            there.strOut.substr(16, there.strOut.find(" format") - 16));
}

// The board's flash after a full run of the ELF, and of an S-record file
// with longer records, is the one its HEX twin leaves.
TEST(Formats, FullRunsLeaveTheHexTwinsImage) {
  CScratchDir dir;
  const auto flashAfter = [&dir](const std::vector<std::string>& args, const std::string& name) {
    // Each call has a board of its own, so no run can pass on flash contents left by an earlier
    // one.
    CPythonBoard board;
    const std::string dump = dir.File(name);
    // ASSERT_TRUE would not compile in a lambda that returns a value; a failed start shows up
    // again in the run's status.
    EXPECT_TRUE(board.Start({}, dump));
    const CLoaderRun run = RunLoader(Concat(board.Link(), Concat({"--progress", "none", "program"}, args)));
    // Stopped before the dump is read, so that the board can no longer change it.
    board.Stop();
    EXPECT_EQ(run.nStatus, 0) << run.strErr << board.Errors();
    EXPECT_NE(run.strErr.find("Verification successfull"), std::string::npos) << run.strErr;
    return ReadText(dump);
  };
  const std::string twin = flashAfter({MIPS + "fw.hex"}, "twin.bin");
  // 0x500000 bytes is the whole window 0x9D000000..0x9D4FFFFF. A missing dump reads as empty and
  // stops the test here, before empty strings could compare equal.
  ASSERT_EQ(twin.size(), 0x500000u);
  // Erased flash reads 0xFF; this shows that the twin's run wrote something.
  EXPECT_NE(twin.substr(0, 16), std::string(16, '\xFF'));
  // Compared inside EXPECT_TRUE so that a failure does not print two 5 MiB strings.
  EXPECT_TRUE(flashAfter({MIPS + "fw.elf"}, "elf.bin") == twin);
  EXPECT_TRUE(flashAfter({FORMATS + "fw-objcopy.srec", "--record-size", "40"}, "srec.bin") == twin);
}

TEST(Formats, RefusedFilesAndOptions) {
  CScratchDir dir;
  const std::string elf = ReadText(MIPS + "fw.elf");
  // Segment 0 ends at 224 + 2848 = 3072, so a cut at 3000 bytes takes its last 72. The temporary
  // stream closes at the end of the statement, before the loader opens the file.
  std::ofstream(dir.File("cut.elf"), std::ios::binary) << elf.substr(0, 3000);
  std::ofstream(dir.File("notes.txt")) << "a text file, no firmware\n";
  // Status 4 goes with a file that cannot be used, 2 with a wrong option. From 0x9D4FF000 to the
  // end of the window there are 0x1000 = 4096 bytes, 48 too few for the 4144-byte binary.
  const struct {
    std::vector<std::string> args;
    int nStatus;
    std::string error;
  } CASES[] = {
      {{dir.File("cut.elf")},
       4,
       dir.File("cut.elf") + ": cut short or malformed ELF: loadable segment 0 (2848 bytes at offset 224) runs past "
                             "the end of the file (3000 bytes)"},
      {{FORMATS + "x86-64.elf"},
       4,
       FORMATS + "x86-64.elf: no byte of the ELF's loadable data lies inside the flash window "
                 "0x9D000000..0x9D4FFFFF: it is built for x86-64, not for this board"},
      {{dir.File("notes.txt")},
       4,
       dir.File("notes.txt") + ": not a firmware file that the loader reads: neither ELF, Intel HEX (lines that "
                               "begin with ':') nor S-records (lines that begin with S0 to S9); for a raw binary "
                               "give --format bin"},
      {{FORMATS + "low.s28"},
       4,
       FORMATS + "low.s28: no data inside the flash window 0x9D000000..0x9D4FFFFF: S1 and S2 records have 16- and "
                 "24-bit addresses, which cannot reach it (S3 records can)"},
      {{FORMATS + "flash.bin", "--address", "0x9D4FF000"},
       4,
       FORMATS + "flash.bin: the binary (4144 bytes) is larger than the flash window 0x9D000000..0x9D4FFFFF from "
                 "0x9D4FF000 (4096 bytes)"},
      {{MIPS + "fw.elf", "--address", "0x9D010000"},
       2,
       "--address is only for a raw binary (--format bin): " + MIPS +
           "fw.elf is read as elf, which places its data itself"},
      {{FORMATS + "flash.bin", "--address", "0x80000000"},
       2,
       "--address: 0x80000000 lies outside the flash window 0x9D000000..0x9D4FFFFF"},
      {{FORMATS + "flash.bin", "--address", "9D010000"},
       2,
       "--address: expected a 32-bit address, hexadecimal with 0x (e.g. 0x9D010000) or decimal, got \"9D010000\""},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args.front());
    const CLoaderRun run = RunLoader(Concat({"info"}, c.args));
    EXPECT_EQ(run.nStatus, c.nStatus);
    // Only the first error line is fixed; more may follow. The empty case is tested first because
    // front() on an empty vector is undefined.
    EXPECT_EQ(run.ErrLines().empty() ? "" : run.ErrLines().front(), "loader: " + c.error);
    EXPECT_EQ(run.strOut, "");
  }
  // program refuses the same way before any link is opened: no board here.
  const CLoaderRun program = RunLoader({"--udp", "127.0.0.1:9", "program", dir.File("cut.elf")});
  // A board that does not answer would give status 5, so 4 shows that the file was refused first.
  EXPECT_EQ(program.nStatus, 4) << program.strErr;
}
