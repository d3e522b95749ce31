// The operations table against the dialog's request table and log
// sentences, and the sequencer driving the engine's own worker passes on a
// clock the test steps, with the board's replies fed in by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <algorithm>

#include "crc/crc16.h"
#include "image/hex_image.h"
#include "ops/operations.h"
#include "ops/resume_probe.h"
#include "ops/sequencer.h"
#include "platform/notify.h"
#include "platform/tick.h"
#include "protocol/frame_codec.h"
#include "protocol/loader_engine.h"
#include "tests/core/hex_writer.h"
#include "tests/support/engine_peer.h"
#include "tests/support/scratch_dir.h"

namespace {

// The plain sentence of a timeout. The recorder puts "! " in front of it when it is logged as a
// failure, so tests that compare log lines add that prefix themselves.
const char* const NO_RESPONSE = "No Response from the device. Operation failed";

// The expected rows are written out by hand, so a changed budget or sentence in OPERATIONS has to
// be changed here too. Rows are looked up by operation and not by index, which leaves the table's
// own order unchecked.
TEST(Operations, TableHoldsTheDialogsBudgetsAndSentences) {
  struct CRow {
    Operation op;
    uint8_t nCommand;
    uint16_t nSends, nIntervalMs;
    // These are the raw templates with their placeholders unfilled: a version reply of 2 and -1
    // turns "%1!d!.%2!d!" into "2.-1". A nullptr means the operation has no sentence for that
    // outcome.
    const char* szFirst;
    const char* szSuccess;
    const char* szRefusal;
    const char* szTimeout;
  } const rows[] = {
      {Operation::CONNECT, CMD_VERSION, 30, 200, "Device connected", "Bootloader Firmware Version: %1!d!.%2!d!",
       nullptr, NO_RESPONSE},
      {Operation::BOOTLOADER_VERSION, CMD_VERSION, 50, 200, nullptr, "Bootloader Firmware Version: %1!d!.%2!d!",
       nullptr, NO_RESPONSE},
      {Operation::ERASE, CMD_ERASE, 3, 5000, nullptr, "Flash Erased", nullptr, NO_RESPONSE},
      {Operation::FULL_RUN_ERASE, CMD_ERASE, 3, 5000, nullptr, "Flash Erased", nullptr, NO_RESPONSE},
      {Operation::PROGRAM_ONLY, CMD_PROGRAM, 3, 5000, nullptr, "Programming completed", nullptr, NO_RESPONSE},
      {Operation::FULL_RUN_PROGRAM, CMD_PROGRAM, 3, 500, nullptr, "Programming completed", nullptr, NO_RESPONSE},
      {Operation::VERIFY, CMD_VERIFY, 3, 5000, nullptr, "Verification successfull", "Verification failed", NO_RESPONSE},
      {Operation::FULL_RUN_VERIFY, CMD_VERIFY, 3, 5000, nullptr, "Verification successfull", "Verification failed",
       NO_RESPONSE},
      {Operation::CHECK, CMD_VERIFY, 3, 5000, nullptr, "board already holds this image (CRC 0x%1!04X!), nothing to do",
       "board's CRC 0x%1!04X! differs from the file's 0x%2!04X!: programming it", NO_RESPONSE},
      {Operation::RUN_APPLICATION, CMD_RUN_APP, 1, 10, nullptr, "\nCommand issued to run application", nullptr,
       nullptr},
      // A resume's verifies have the verify's budget; what they find has sentences of its own.
      {Operation::RESUME_PROBE, CMD_VERIFY, 3, 5000, nullptr, nullptr, nullptr, NO_RESPONSE},
  };
  // Two null pointers are equal through a == b, and one null against a text is a difference. The
  // contents are compared only once both are known to be non-null, because building a std::string
  // from null is undefined.
  const auto same = [](const char* a, const char* b) { return a == b || (a && b && std::string(a) == b); };
  // The loop below visits only the rows listed here, so without this check an operation added to
  // the table would go untested.
  ASSERT_EQ(std::size(OPERATIONS), std::size(rows));
  for (const CRow& row : rows) {
    const COperation& op = OperationOf(row.op);
    SCOPED_TRACE(op.szName);
    EXPECT_EQ(op.id, row.op);
    EXPECT_EQ(op.nCommand, row.nCommand);
    EXPECT_EQ(op.nSends, row.nSends);
    EXPECT_EQ(op.nIntervalMs, row.nIntervalMs);
    EXPECT_TRUE(same(op.szFirstSentence, row.szFirst));
    EXPECT_TRUE(same(op.szSuccess, row.szSuccess));
    EXPECT_TRUE(same(op.szRefusal, row.szRefusal));
    EXPECT_TRUE(same(op.szTimeout, row.szTimeout));
  }
  EXPECT_STREQ(LOG_INVOKE_BOOTLOADER, "Please reset device and invoke bootloader");
  EXPECT_STREQ(LOG_DEVICE_DISCONNECTED, "Device disconnected");
  EXPECT_STREQ(LOG_HEX_LOADED, "Hex file loaded successfully");
  EXPECT_STREQ(LOG_HEX_FAILED, "Hex file loading failed");
  // Compared as whole vectors, so a missing, extra or reordered step fails.
  EXPECT_EQ(
      std::vector<Operation>(std::begin(FULL_RUN), std::end(FULL_RUN)),
      (std::vector<Operation>{Operation::FULL_RUN_ERASE, Operation::FULL_RUN_PROGRAM, Operation::FULL_RUN_VERIFY}));
}

// The clock stands still unless a test moves it. It is a global because the tick source is a plain
// function, which cannot reach into a fixture.
uint32_t g_nNow = 0;
uint32_t FakeNow() { return g_nNow; }

/// Records what the sequencer reports.
class CRecorder : public CRunObserver {
 public:
  // The kind is folded into the text as a prefix, "! " for a failure and "* " for a connection, so
  // one comparison of m_log checks wording, kind and order together.
  void OnLog(const std::string& sentence, LogKind kind) override {
    m_log.push_back((kind == LogKind::FAILURE ? "! " : kind == LogKind::CONNECTED ? "* " : "") + sentence);
  }
  void OnStepStarted(Operation op) override { m_started.push_back(op); }
  void OnStepEnded(const CStepReport& report) override { m_ended.push_back(report); }
  std::vector<std::string> m_log;
  std::vector<Operation> m_started;
  std::vector<CStepReport> m_ended;
};

// Drives a run by hand in two alternating moves: Pass() lets the engine send what is armed, and
// Answer() feeds in the reply, upon which the sequencer arms the next request. After an Answer()
// the next command can therefore be read from the engine before it has been sent.
class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nNow = 5000;
    SetTickSourceForTests(FakeNow);
    Peer(m_engine).SetTarget(&m_queue);
    // 24 data records: three program requests.
    CHexWriter writer;
    writer.Linear(0x9D00);
    // The records lie end to end at offsets 0 to 368, 384 bytes in all. With the extended address
    // and the end record the file has 26 records.
    for (uint16_t i = 0; i < 24; ++i) writer.Data(static_cast<uint16_t>(i * 16), std::vector<uint8_t>(16, 0xA5));
    writer.End();
    const std::string path = m_dir.File("image.hex");
    ASSERT_TRUE(writer.Save(path));
    ASSERT_TRUE(m_engine.LoadHexFile(path));
  }
  void TearDown() override { SetTickSourceForTests(nullptr); }

  /// One worker pass, then whatever it posted goes to the sequencer.
  void Pass() {
    Peer(m_engine).Pass();
    Deliver();
  }
  void Deliver() {
    CNotification n;
    while (m_queue.Wait(&n, 0)) m_sequencer.Handle(n);
    // Polled even when the queue was empty, because sending the run-application frame posts
    // nothing and only a poll notices that the step is over.
    m_sequencer.Poll();
  }
  /// The board's reply to the request just sent.
  void Answer(std::vector<uint8_t> body) {
    // The bodies used here have three bytes at most, so 64 bytes leave ample room for framing and
    // escapes.
    uint8_t frame[64];
    const size_t n = EncodeBodyToFrame(body.data(), body.size(), frame, sizeof frame);
    Peer(m_engine).Receive(frame, static_cast<uint16_t>(n));
    Deliver();
  }
  /// Lets `ms` milliseconds pass, a pass every `step`.
  void Wait(uint32_t ms, uint32_t step = 10) {
    // The pass comes before the clock moves, so the first one runs at the current tick and the
    // last one at `ms` - `step` after it.
    for (uint32_t i = 0; i < ms; i += step, g_nNow += step) Pass();
  }

  CScratchDir m_dir;
  // The order of these members matters. The engine is given a pointer to the queue, and the
  // sequencer is built on the engine and the recorder, so each must be declared after what it
  // uses; destruction then runs the other way round.
  CQueueNotifyTarget m_queue;
  CLoaderEngine m_engine;
  CRecorder m_recorder;
  CSequencer m_sequencer{m_engine, m_recorder};
};

TEST_F(SequencerTest, FullRunChainsEraseProgramAndVerifyThenStarts) {
  std::vector<Operation> plan{Operation::CONNECT};
  plan.insert(plan.end(), std::begin(FULL_RUN), std::end(FULL_RUN));
  plan.push_back(Operation::RUN_APPLICATION);
  ASSERT_TRUE(m_sequencer.Start(plan));
  Pass();
  // The minor version is read as a signed byte: 0xFF comes out as -1, both in the log's "2.-1" and
  // in the step report.
  Answer({CMD_VERSION, 2, 0xFF});
  Pass();
  Answer({CMD_ERASE});
  for (int chunk = 0; chunk < 3; ++chunk) {
    Pass();
    Answer({CMD_PROGRAM});
  }
  // No pass has run since the last program reply, so this shows that handling the reply was enough
  // to arm the verify.
  EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_VERIFY);
  const uint16_t crc = m_engine.ImageCrc();
  Pass();
  // The board sends its CRC low byte first.
  Answer({CMD_VERIFY, static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)});
  Pass();  // the run-application frame goes out; the next Poll sees it gone
  EXPECT_FALSE(m_sequencer.IsRunning());
  EXPECT_EQ(m_recorder.m_log,
            (std::vector<std::string>{"* Device connected", "Bootloader Firmware Version: 2.-1", "Flash Erased",
                                      "Programming completed", "Verification successfull",
                                      "\nCommand issued to run application"}));
  ASSERT_EQ(m_recorder.m_ended.size(), 5u);
  EXPECT_EQ(m_recorder.m_ended[0].nMinor, -1);
  // Index 3 is the verify, after connect, erase and program.
  EXPECT_EQ(m_recorder.m_ended[3].nBoardCrc, crc);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m_recorder.m_ended[i].bLast, i == 4) << i;
  EXPECT_EQ(Peer(m_engine).FramesSent(), 1u + 1 + 3 + 1 + 1);  // one send per request: nothing resent
}

// An honest board holding the image agrees over the range and over each
// 64 KiB of the window; a CRC twin of the file (the range agrees, a piece
// does not) and old data behind the file's range (the last piece differs)
// must not pass for the image.
TEST_F(SequencerTest, ACheckFindsTheImageOnlyWhenTheWholeWindowAgrees) {
  const uint16_t crc = m_engine.ImageCrc();
  // What an honest board holding the image answers to the verify request
  // just armed, and the range it asked about.
  const auto honest = [this](uint32_t* start, uint32_t* length) {
    // Undoes the framing of the request. The first and last bytes are delimiters and are skipped,
    // and 0x10 is the escape, after which the next byte is taken as it is. That leaves the command
    // in body[0], then the start address and the length, four bytes each with the low byte first.
    std::vector<uint8_t> body;
    const uint8_t* tx = Peer(m_engine).TxBuffer();
    for (uint16_t i = 1; i + 1 < Peer(m_engine).TxLength(); ++i) body.push_back(tx[i] == 0x10 ? tx[++i] : tx[i]);
    *start = static_cast<uint32_t>(body[1] | body[2] << 8 | body[3] << 16 | body[4] << 24);
    *length = static_cast<uint32_t>(body[5] | body[6] << 8 | body[7] << 16 | body[8] << 24);
    const uint8_t* flash = CHexImage::FlashImage();
    // Addresses outside the flash image keep 0xFF, the value of erased flash. The subtraction in
    // the loop is unsigned, so an address below the base wraps to a huge offset and the single
    // comparison excludes both sides.
    std::vector<uint8_t> bytes(*length, 0xFF);
    for (uint32_t i = 0; i < *length; ++i)
      if (*start + i - FLASH_IMAGE_BASE < FLASH_IMAGE_SIZE) bytes[i] = flash[*start + i - FLASH_IMAGE_BASE];
    return ComputeCrc16(bytes.data(), *length);
  };
  char present[80];
  std::snprintf(present, sizeof present, "board already holds this image (CRC 0x%04X), nothing to do", crc);
  // The test's image: 384 bytes at 0x9D000000, asked about in 16 pieces, then
  // 80 pieces of the rest of the window.
  const int pieces = 16 + 80;
  // -1 stands for a board that agrees everywhere. Piece 1 is the second of the 16 inside the
  // image's range, the case of the CRC twin; piece 95 is the last one of the window, the case of
  // old data behind the image.
  for (const int differs : {-1, 1, pieces - 1}) {
    SCOPED_TRACE("piece that differs: " + std::to_string(differs));
    // Cleared by assignment because the sequencer keeps reporting to this same object. The
    // engine's frame counter is not reset between rounds, hence the difference taken from
    // framesBefore.
    m_recorder = CRecorder();
    const uint32_t framesBefore = Peer(m_engine).FramesSent();
    const std::vector<Operation> plan = {Operation::CHECK, Operation::FULL_RUN_ERASE, Operation::FULL_RUN_PROGRAM,
                                         Operation::FULL_RUN_VERIFY, Operation::RUN_APPLICATION};
    ASSERT_TRUE(m_sequencer.Start(plan));
    Pass();
    // The first verify asks about the whole range and gets the file's own CRC in every round, so
    // the outcome rests on the pieces alone.
    Answer({CMD_VERIFY, static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)});
    uint32_t covered = 0;
    for (int piece = 0; piece < pieces && m_recorder.m_ended.empty(); ++piece) {
      Pass();
      ASSERT_EQ(Peer(m_engine).LastCommand(), CMD_VERIFY);
      uint32_t start = 0;
      uint32_t length = 0;
      // Flipping one bit makes the answer certain to differ from the honest CRC. The call also
      // fills in `length`, so it has to come before the sum below.
      const uint16_t answer = static_cast<uint16_t>(honest(&start, &length) ^ (piece == differs ? 1 : 0));
      covered += length;
      Answer({CMD_VERIFY, static_cast<uint8_t>(answer & 0xFF), static_cast<uint8_t>(answer >> 8)});
    }
    ASSERT_EQ(m_recorder.m_ended.size(), 1u);
    const CStepReport& check = m_recorder.m_ended[0];
    EXPECT_EQ(check.bImagePresent, differs < 0);
    // One verify for the range plus one for each piece asked. With full agreement that is 96 + 1 =
    // 97; if piece 1 differs, the range, piece 0 and piece 1 make 3, which is differs + 2.
    EXPECT_EQ(check.nCheckVerifies, static_cast<uint32_t>(differs < 0 ? pieces + 1 : differs + 2));
    if (differs < 0) {
      EXPECT_EQ(covered, FLASH_IMAGE_SIZE);  // every byte of the window, once
    }
    // Counted before the next pass, which sends the run-application frame and would make the
    // difference one too many.
    if (differs < 0) {
      EXPECT_EQ(Peer(m_engine).FramesSent() - framesBefore, check.nCheckVerifies);
    }
    if (differs < 0) {
      // The check found the image, so erase, program and verify are dropped from the plan and
      // never reported as started; only the start of the application is left to send.
      Pass();
      EXPECT_FALSE(m_sequencer.IsRunning());
      EXPECT_EQ(m_recorder.m_started, (std::vector<Operation>{Operation::CHECK, Operation::RUN_APPLICATION}));
      EXPECT_EQ(m_recorder.m_log,
                (std::vector<std::string>{"the board's CRC agreed over the image's range, over pieces of it and over "
                                          "the rest of the flash window in pieces of up to 64 KiB (97 verify requests)",
                                          present, "\nCommand issued to run application"}));
    } else {
      EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_ERASE);
      ASSERT_EQ(m_recorder.m_log.size(), 1u);
      EXPECT_NE(m_recorder.m_log[0].find("differs from the file's"), std::string::npos) << m_recorder.m_log[0];
      // The run is still waiting on its erase here and has to end before the next round calls
      // Start().
      m_sequencer.Cancel();
    }
  }
}

TEST_F(SequencerTest, ACheckThatFindsAnotherImageGoesOnWithTheFullRun) {
  const uint16_t crc = m_engine.ImageCrc();
  // XOR with a non-zero constant gives a different value whatever the image's CRC is.
  const uint16_t other = static_cast<uint16_t>(crc ^ 0x5A5A);
  char sentence[96];
  std::snprintf(sentence, sizeof sentence, "board's CRC 0x%04X differs from the file's 0x%04X: programming it", other,
                crc);
  std::vector<Operation> plan{Operation::CHECK};
  plan.insert(plan.end(), std::begin(FULL_RUN), std::end(FULL_RUN));
  ASSERT_TRUE(m_sequencer.Start(plan));
  Pass();
  Answer({CMD_VERIFY, static_cast<uint8_t>(other & 0xFF), static_cast<uint8_t>(other >> 8)});
  EXPECT_TRUE(m_sequencer.IsRunning());
  EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_ERASE);
  ASSERT_EQ(m_recorder.m_ended.size(), 1u);
  // A difference is a valid finding of a check and not a failure: the step ends as DONE, its
  // sentence carries no "! ", and the plan goes on. One answer decides it, since pieces are asked
  // about only after the range has agreed.
  EXPECT_EQ(m_recorder.m_ended[0].result, StepResult::DONE);
  EXPECT_FALSE(m_recorder.m_ended[0].bImagePresent);
  EXPECT_EQ(m_recorder.m_log, (std::vector<std::string>{sentence}));
}

TEST_F(SequencerTest, AFailedVerifyEndsTheRunBeforeTheStart) {
  // Unlike a check, a verify that finds a different CRC is REFUSED and ends the run, so an
  // application that did not verify is not started.
  ASSERT_TRUE(m_sequencer.Start({Operation::VERIFY, Operation::RUN_APPLICATION}));
  Pass();
  Answer({CMD_VERIFY, 0x00, 0x00});
  EXPECT_FALSE(m_sequencer.IsRunning());
  EXPECT_EQ(m_recorder.m_log, (std::vector<std::string>{"! Verification failed"}));
  ASSERT_EQ(m_recorder.m_ended.size(), 1u);
  EXPECT_EQ(m_recorder.m_ended[0].result, StepResult::REFUSED);
  EXPECT_TRUE(m_recorder.m_ended[0].bLast);
  EXPECT_EQ(m_recorder.m_started, (std::vector<Operation>{Operation::VERIFY}));
}

TEST_F(SequencerTest, ATimeoutEndsTheRunWithItsSentence) {
  ASSERT_TRUE(m_sequencer.Start(std::vector<Operation>(std::begin(FULL_RUN), std::end(FULL_RUN))));
  // A resend goes out at the first pass strictly after the interval. With passes 10 ms apart the
  // sends fall at 0, 5010 and 10020 ms, and the timeout follows the last one at once, inside the
  // 10100 ms.
  Wait(10100);  // three erase sends, 5 s apart, then the timeout
  EXPECT_FALSE(m_sequencer.IsRunning());
  EXPECT_EQ(m_recorder.m_log, (std::vector<std::string>{"! " + std::string(NO_RESPONSE)}));
  ASSERT_EQ(m_recorder.m_ended.size(), 1u);
  EXPECT_EQ(m_recorder.m_ended[0].op, Operation::FULL_RUN_ERASE);
  EXPECT_EQ(m_recorder.m_ended[0].result, StepResult::NO_RESPONSE);
}

TEST_F(SequencerTest, ARequestEndedSilentlyCountsAsUnansweredOnlyWhenAsked) {
  for (const bool giveUp : {false, true}) {
    SCOPED_TRACE(giveUp);
    CRecorder recorder;
    CSequencerOptions options;
    options.bGiveUpWhenQuiet = giveUp;
    // A sequencer of its own, to set the option. The fixture's Pass() would hand notifications to
    // m_sequencer instead, so the engine's pass and this sequencer's poll are called directly.
    CSequencer sequencer(m_engine, recorder, options);
    ASSERT_TRUE(sequencer.Start(Operation::CONNECT));
    Peer(m_engine).Pass();
    const uint8_t unknown[] = {0x07};  // a code the board does not define: ends the request, posts nothing
    uint8_t frame[16];
    Peer(m_engine).Receive(frame, static_cast<uint16_t>(EncodeBodyToFrame(unknown, 1, frame, sizeof frame)));
    for (uint32_t i = 0; i < 600; ++i, ++g_nNow) {
      Peer(m_engine).Pass();
      sequencer.Poll();
    }
    // With nothing posted, Handle() has nothing to act on. Only a poll with bGiveUpWhenQuiet set
    // turns the quiet engine into an ended step with one log line; otherwise the run goes on
    // waiting.
    EXPECT_EQ(sequencer.IsRunning(), !giveUp);
    EXPECT_EQ(recorder.m_log.size(), giveUp ? 1u : 0u);
  }
}

// No run is started here. A reply is then dropped unless the caller names an operation, and it
// counts only if its command code is that operation's: an erase reply is not taken for a verify
// but does complete an erase.
TEST_F(SequencerTest, AnUnstartedReplyIsTakenOnlyForTheOperationNamed) {
  CNotification reply;
  reply.nMessage = WM_LOADER_RESPONSE;
  reply.wParam = CMD_ERASE;
  m_sequencer.Handle(reply);
  EXPECT_TRUE(m_recorder.m_log.empty());
  m_sequencer.Handle(reply, Operation::VERIFY);  // not an erase
  EXPECT_TRUE(m_recorder.m_log.empty());
  m_sequencer.Handle(reply, Operation::ERASE);
  EXPECT_EQ(m_recorder.m_log, (std::vector<std::string>{"Flash Erased"}));
}

}  // namespace

// A resumed run on the fixture's 26 records, against a board that holds the
// first twelve (the extended address and eleven data records).
TEST_F(SequencerTest, AResumeGoesOnWithoutAnEraseAndFallsBackToTheFullRunWhenItsVerifyFails) {
  // Declared before the sequencer, which reaches it through options.pResume, so that it outlives
  // it.
  CResumeProbe probe;
  // The probe needs the records as well as the bytes, because its result is a count of records
  // while the board can only be asked about address ranges.
  m_engine.ForEachImageRecord([&probe](const uint8_t* record, uint16_t) { probe.AddRecord(record); });
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  m_engine.ImageRange(&start, &length, &crc);
  probe.Begin(CHexImage::FlashImage(), start, length);
  // Erased flash except for the first 11 * 16 = 176 bytes, which match the image's 0xA5. Together
  // with the extended address record that makes the twelve records held.
  std::vector<uint8_t> board(length, 0xFF);
  std::fill(board.begin(), board.begin() + 11 * 16, 0xA5);

  CSequencerOptions options;
  options.pResume = &probe;
  CSequencer sequencer(m_engine, m_recorder, options);
  // Does the work of Answer() for the local sequencer, which the fixture's helpers do not feed.
  const auto answer = [&](std::vector<uint8_t> body) {
    uint8_t frame[64];
    const size_t n = EncodeBodyToFrame(body.data(), body.size(), frame, sizeof frame);
    Peer(m_engine).Receive(frame, static_cast<uint16_t>(n));
    CNotification notification;
    while (m_queue.Wait(&notification, 0)) sequencer.Handle(notification);
  };
  const auto answerCrc = [&](uint16_t value) {
    answer({CMD_VERIFY, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
  };
  ASSERT_TRUE(sequencer.Start(
      {Operation::RESUME_PROBE, Operation::FULL_RUN_ERASE, Operation::FULL_RUN_PROGRAM, Operation::FULL_RUN_VERIFY}));
  CVerifyRange range;
  // The sequencer and the test share the probe: the loop relies on Next() giving the range of the
  // verify already armed, and the answer then moves the probe on. Subtracting `start` turns the
  // flash address into an offset in `board`, so 0x9D000010 becomes 16.
  while (probe.Next(&range)) {
    Peer(m_engine).Pass();
    ASSERT_EQ(Peer(m_engine).LastCommand(), CMD_VERIFY);
    answerCrc(ComputeCrc16(board.data() + (range.nStart - start), range.nLength));
  }
  ASSERT_EQ(m_recorder.m_log.size(), 1u);
  EXPECT_EQ(m_recorder.m_log[0].rfind("board holds the first 12 of 26 records (", 0), 0u) << m_recorder.m_log[0];
  // The rest and the extended address before it: fifteen records, two requests.
  for (int request = 0; request < 2; ++request) {
    EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_PROGRAM) << request;
    Peer(m_engine).Pass();
    answer({CMD_PROGRAM});
  }
  EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_VERIFY);
  // The twelve records found on the board count as acknowledged, and the extended address sent a
  // second time is not counted twice: 12 + 14 = 26, although fifteen were sent.
  EXPECT_EQ(m_engine.RecordsAcknowledged(), 26);
  Peer(m_engine).Pass();
  // A wrong CRC after a resume does not end the run as it would for an ordinary verify; the erase
  // that the resume had skipped is armed instead.
  answerCrc(static_cast<uint16_t>(crc ^ 1));
  EXPECT_TRUE(sequencer.IsRunning());
  EXPECT_EQ(Peer(m_engine).LastCommand(), CMD_ERASE);
  Peer(m_engine).Pass();
  answer({CMD_ERASE});
  // The whole image again, so three requests and not the two of the resume.
  for (int request = 0; request < 3; ++request) {
    Peer(m_engine).Pass();
    answer({CMD_PROGRAM});
  }
  Peer(m_engine).Pass();
  answerCrc(crc);
  EXPECT_FALSE(sequencer.IsRunning());
  // The first line is the probe's finding, checked above. "Verification failed" stands without "!
  // " because the run went on after it, and "Flash Erased" appears only once, in the fallback.
  EXPECT_EQ(std::vector<std::string>(m_recorder.m_log.begin() + 1, m_recorder.m_log.end()),
            (std::vector<std::string>{"Programming completed", "Verification failed",
                                      "the resumed image did not verify: programming it from the start", "Flash Erased",
                                      "Programming completed", "Verification successfull"}));
  EXPECT_EQ(m_recorder.m_ended.back().result, StepResult::DONE);
  EXPECT_TRUE(m_recorder.m_ended.back().bLast);
}
