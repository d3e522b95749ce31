#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/hex_image.h"
#include "image/record_shaping.h"
#include "links/hid_link.h"
#include "links/serial_link.h"
#include "links/udp_link.h"
#include "platform/wake_event.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"
#include "protocol/request_builder.h"

class CNotifyTarget;

/// Transmit state of the current request.
enum TxState : uint32_t {
  TX_IDLE = 0,     ///< nothing of the current request is outstanding
  TX_WAITING = 1,  ///< a send is out; the next is due after g_dwResendDeadline
};

/// Request body area: the body of the current request, then its two CRC bytes.
extern uint8_t g_requestBody[REQUEST_BODY_SIZE];
/// The parser's pending-escape flag, carried from one read to the next.
extern bool g_bEscapePending;
/// Tick after which the current request may be sent again.
extern uint32_t g_dwResendDeadline;

/// What the engine has done on the link since it was constructed. Each figure
/// is read on its own: one may be a pass older than another.
struct CLinkStatistics {
  uint32_t nRequests = 0;        ///< requests armed
  uint32_t nSends = 0;           ///< frames sent, resends included
  uint32_t nResends = 0;         ///< sends after the first of a request
  uint32_t nTimeouts = 0;        ///< requests that used up their sends unanswered
  uint64_t nBytesSent = 0;       ///< bytes of the frames sent
  uint64_t nBytesReceived = 0;   ///< bytes the link delivered
  uint32_t nReplies = 0;         ///< replies taken as the answer to a request
  uint32_t nIgnoredReplies = 0;  ///< whole frames that answered nothing outstanding (late, duplicated, too short)
  uint32_t nCrcErrors = 0;       ///< frames dropped for a wrong CRC
  uint8_t nLastReplyCode = 0;    ///< code of the last whole frame received; 0 before any
  uint32_t nLastReplyTick = 0;   ///< TickCountMs() when it came
};

/// One frame as the worker saw it, for a trace of the traffic.
struct CTraceFrame {
  bool bSent = false;               ///< sent by the host, or received from the board
  uint8_t nCommand = 0;             ///< the body's first byte
  const uint8_t* pBytes = nullptr;  ///< sent: the frame as on the wire; received: the body without its CRC
  uint16_t nLength = 0;
  uint16_t nSend = 0;       ///< sent: 1 for a request's first send, 2 for its first resend, ...
  uint16_t nSends = 0;      ///< sent: the request's budget
  uint32_t nTick = 0;       ///< TickCountMs() when it happened
  const char* szFate = "";  ///< received: "reply", or why it answered nothing
  /// Received: the frame as it arrived, SOH to EOT.
  const uint8_t* pRaw = nullptr;
  uint16_t nRawLength = 0;
};

/// Receives every frame sent and received, on the worker thread: it must be
/// quick and thread-safe, and must not call back into the engine.
class CTraceSink {
 public:
  virtual ~CTraceSink() = default;
  virtual void OnFrame(const CTraceFrame& frame) = 0;
};

/// The bootloader protocol engine: the buffers, the current request, the HEX
/// image, the three links, and the worker thread that does all the traffic.
///
/// Threads: the front end's thread opens and closes links (only while no
/// worker runs), loads the file and starts requests; the worker sends,
/// resends, parses and posts WM_LOADER_RESPONSE / WM_LOADER_TIMEOUT to the
/// target given to StartWorker. Only one request is outstanding at a time.
class CLoaderEngine {
 public:
  CLoaderEngine();
  ~CLoaderEngine();  ///< stops the worker, then closes the links and the file
  CLoaderEngine(const CLoaderEngine&) = delete;
  CLoaderEngine& operator=(const CLoaderEngine&) = delete;

  // --- worker -------------------------------------------------------------
  /// Sets the notification target; starts the worker unless one runs.
  void StartWorker(CNotifyTarget* window);
  /// Asks the worker to stop and returns once it has left its loop (every
  /// wait in a pass is bounded). Returns at once when none runs.
  void StopWorker();
  /// Programming: records handed out and the file's records. Other commands:
  /// sends made and the send budget. Before any request both outputs are
  /// left as they are.
  void GetProgress(int32_t* position, int32_t* range) const;
  /// True while the current request still has sends to make.
  bool HasSendsLeft() const { return m_nRetriesLeft.load(std::memory_order_acquire) != 0; }
  CLinkStatistics Statistics() const;
  /// Where every frame is reported (nullptr: nowhere). Set while no worker runs.
  void SetTraceSink(CTraceSink* sink) { m_pTraceSink = sink; }

  // --- requests -----------------------------------------------------------
  /// Builds, frames and arms one request: `retries` sends (the first
  /// included), `timeoutMs` apart. False, with nothing armed, for an unknown
  /// code, no file, or no record left (the normal end of a programming run).
  bool SendCommand(uint8_t command, uint16_t retries, uint16_t timeoutMs);
  /// CRC-16 of the flash image built from the loaded file (0 without a file).
  uint16_t ImageCrc();
  /// Arms a verify request over `length` bytes from `start`, with `crc` as
  /// the host's CRC; the reply is posted as for any verify. False when it
  /// could not be framed.
  bool SendVerifyOf(uint32_t start, uint32_t length, uint16_t crc, uint16_t retries, uint16_t timeoutMs);
  /// Makes the next programming run (the program request that rewinds) send
  /// only part of the records: see CRecordSubset. Not during a run.
  void SetRecordSubset(const CRecordSubset& subset) { m_recordSubset = subset; }
  /// Records of the current programming run that the board acknowledged,
  /// counted from the file's first (those a resumed run stepped over included).
  int32_t RecordsAcknowledged() const { return m_nRecordsAcknowledged.load(std::memory_order_acquire); }
  /// Arms, as SendCommand does, a verify request over `length` bytes of the
  /// board's flash from `start`, carrying the CRC that the loaded image gives
  /// there (bytes outside the image's window read 0xFF), which goes to
  /// `*expected` too. False, with nothing armed, without a file.
  bool SendVerifyOver(uint32_t start, uint32_t length, uint16_t retries, uint16_t timeoutMs, uint16_t* expected);

  // --- HEX file -----------------------------------------------------------
  bool LoadHexFile();                         ///< asks the user for the file
  bool LoadHexFile(const std::string& path);  ///< loads a known path
  const std::string& HexLoadError() const { return m_hexImage.LoadError(); }
  /// How the file is read: its format and where a raw binary goes (CHexImage::SetInput).
  void SetImageInput(const CImageInput& input) { m_hexImage.SetInput(input); }
  /// The format of the file loaded last.
  ImageFormat ImageFileFormat() const { return m_hexImage.Format(); }
  /// Start, length and CRC of the loaded image's range (all 0 without a file).
  void ImageRange(uint32_t* start, uint32_t* length, uint16_t* crc);
  /// Shapes the records a programming run sends (CHexImage::ShapeRecords).
  bool ShapeImageRecords(const CRecordShape& shape) {
    DropPrepared();
    return m_hexImage.ShapeRecords(shape);
  }
  /// Records a programming run sends.
  int32_t ImageRecords() const { return m_hexImage.m_nTotalLines.load(std::memory_order_relaxed); }
  /// Data bytes those records carry.
  uint64_t ImageDataBytes() const { return m_hexImage.DataBytes(); }
  /// Hands every record a programming run sends to `take`, in order, as the
  /// program request carries it. Not during a run.
  template <class Take>
  void ForEachImageRecord(Take take) {
    uint8_t record[RECORD_READ_LIMIT];
    if (!m_hexImage.Rewind()) return;
    for (uint16_t n; (n = m_hexImage.ReadRecord(record, RECORD_READ_LIMIT)) != 0;) take(record, n);
    m_hexImage.Rewind();
  }

  // --- links --------------------------------------------------------------
  /// Stores `type` as the active link and opens it. Serial: `serialDevice`,
  /// when not empty, is opened instead of port `portIndex` of the port table.
  bool OpenLink(LinkType type, int portIndex, int baudIndex, uint32_t vendorId, uint32_t productId, uint16_t udpPort,
                uint32_t ipAddress, CNotifyTarget* notifyWindow, const std::string& serialDevice = {});
  bool IsLinkOpen(LinkType type) const;
  void CloseLink();
  bool IsOwnDevice(LinkType type, const char* deviceName) const;
  /// Where USB HID devices are looked for (tests point these at a fake tree).
  void SetHidRoots(const std::string& sysfsRoot, const std::string& devRoot) { m_hidLink.SetRoots(sysfsRoot, devRoot); }
  /// The one USB HID device OpenLink may open, by its node path (Windows: its
  /// interface path), when several boards share the IDs; empty: the first found.
  void SetHidDevice(const std::string& nodePath) { m_hidLink.SetDeviceFilter(nodePath); }
  /// The serial port table: entry i is port index i of OpenLink.
  const std::vector<std::string>& SerialPortNames() const { return m_serialLink.PortNames(); }

 private:
  /// Tests reach the internals through a seam of their own.
  friend class CLoaderEngineTestPeer;

  static uint32_t WorkerThreadProc(CLoaderEngine* engine);
  /// One pass of the worker: a receive step, then a transmit step. True when
  /// it moved bytes.
  bool Pass();
  /// One read of the link into the parser; acts on a completed reply or a timeout.
  /// True when bytes arrived.
  bool ReceiveStep();
  /// Milliseconds until the outstanding request's next send is due (0 when
  /// due now), or -1 when none is due: a bound for the link's read wait.
  int MsUntilResend() const;
  /// Feeds what one read delivered to the parser and acts on a completed
  /// reply or a timeout raised before.
  void TakeBytes(const uint8_t* bytes, uint16_t count);
  /// The resend scheduler; true when it sent a frame.
  bool TransmitStep();
  /// What a completed reply with `code` and `payloadLength` payload bytes is
  /// to the request now outstanding: nullptr when it answers it, else why not.
  const char* ReplyFate(uint8_t code, uint16_t payloadLength) const;
  void HandleReply();
  /// True on the worker thread (its own follow-on requests need no wake-up).
  static bool IsWorkerThread();
  void Post(uint32_t message, uint32_t wParam, const uint8_t* payload, uint16_t payloadLength);
  void Trace(const CTraceFrame& frame);

  /// Builds, frames and arms one request (SendCommand without throwing a
  /// prepared request away; the worker's own follow-on requests).
  bool BuildAndArm(uint8_t command, uint16_t retries, uint16_t timeoutMs);
  /// Arms the request now in the transmit buffer: its budget, then the count.
  void Arm(uint16_t retries, uint16_t timeoutMs);
  /// After the first send of a program request: builds the one that follows
  /// into the prepared buffers, so that it is ready when the reply comes.
  void PrepareNext();
  /// Arms the prepared request as the next step of the run; false when there
  /// is none usable (stale, or never built), or when it says the run is over.
  /// `*ended` tells the latter apart.
  bool ArmPrepared(uint16_t retries, uint16_t timeoutMs, bool* ended);
  /// Makes any prepared request stale, and one chained on the link go
  /// nowhere unless it has gone (any thread).
  void DropPrepared() {
    m_nPreparedGeneration.fetch_add(1, std::memory_order_acq_rel);
    DisarmLinkChain();
  }
  /// The request in the transmit buffer has gone out (`now` the step's tick,
  /// `sent` when it left the host): counts, traces and times it, and after a
  /// program request's first send prepares, and where the link can chains,
  /// the next.
  void NoteSent(uint32_t now, uint32_t sent, bool firstSend);
  /// Hands the prepared request to the link to go out on the current one's
  /// acknowledgement, where the link can; sets m_chain.
  void ChainPrepared();
  /// What a resend that is due becomes while the next request is chained:
  /// a resend (the chained frame never went), a read first (it went, so the
  /// acknowledgement came: the worker reads it), or, when the worker's reads
  /// find none, the current request acknowledged and the chained one sent.
  enum class ChainFate : uint8_t { RESEND, READ_FIRST, TAKEN_AS_SENT };
  ChainFate SettleChain(uint32_t now);
  /// The board took a program request: the next one is armed (sent already
  /// when it was chained), or the run's completion is posted.
  void ProgramAcknowledged(const uint8_t* payload, uint16_t payloadLength);

  // The codec on the engine's own buffers.
  void EncodeFrame(uint16_t bodyLength);
  /// CRC behind `bodyLength` bytes of `body`, then the stuffed frame into
  /// `frame` (TX_BUFFER_SIZE bytes); the frame's length, 0 when it does not fit.
  static uint16_t FrameBody(uint8_t* body, uint16_t bodyLength, uint8_t* frame);
  /// Frames the request body of `bodyLength` bytes (0: nothing was built)
  /// and arms it; SendCommand's second half.
  bool ArmRequest(uint16_t bodyLength, uint16_t retries, uint16_t timeoutMs);
  void ParseBytes(const uint8_t* bytes, uint16_t count);

  // Link dispatch used by the worker.
  int WriteLink(const uint8_t* data, int length);
  uint16_t ReadLink(uint8_t* buffer, int capacity);
  /// Milliseconds a frame of `length` bytes takes on the active link after
  /// WriteLink returned: its wire time on a serial line, 0 elsewhere.
  uint32_t LinkWireTimeMs(int length) const;
  /// True when WriteLink on the active link returns as soon as the frame is
  /// handed on (UDP, the USB link's writer process), never waiting for room.
  bool LinkWriteReturnsAtOnce() const;
  /// The link's chained frames (CHidLink::Chain): false, and nothing, on
  /// links without them.
  bool ChainLink(const uint8_t* frame, int length, const uint8_t* reply, int replyLength);
  bool TakeLinkChain();
  void DisarmLinkChain();

  std::unique_ptr<std::thread> m_pWorkerThread;
  std::atomic<CNotifyTarget*> m_hNotifyWnd{nullptr};
  uint8_t m_txBuffer[TX_BUFFER_SIZE] = {};
  std::atomic<uint16_t> m_nTxLength{0};
  uint8_t m_rxBuffer[RX_BUFFER_SIZE] = {};
  uint16_t m_nRxLength = 0;
  uint8_t m_rxRaw[RX_RAW_SIZE] = {};  ///< the frame as it arrived, kept while a trace is on
  uint16_t m_nRxRawLength = 0;
  std::atomic<uint16_t> m_nRetriesLeft{0};
  bool m_bFrameComplete = false;
  std::atomic<uint8_t> m_nLastCommand{0};
  bool m_bTimedOut = false;
  TxState m_txState = TX_IDLE;
  std::atomic<uint16_t> m_nRetryBudget{0};
  std::atomic<uint16_t> m_nTimeoutMs{0};
  CHexImage m_hexImage;
  std::atomic<bool> m_bRewind{true};
  CRecordSubset m_recordSubset;  ///< read only by a request that rewinds, on the front end's thread
  std::atomic<int32_t> m_nRecordsAcknowledged{0};
  /// The program request that follows the one outstanding, built by the
  /// worker while that one is out, in buffers of its own: the transmit
  /// buffer, the body area, the file's place, the lines-read count and the
  /// progress stay those of the current request until it is armed. Worker only.
  struct CPreparedRequest {
    uint8_t body[REQUEST_BODY_SIZE] = {};
    uint8_t frame[TX_BUFFER_SIZE] = {};
    uint16_t nBodyLength = 0;  ///< 0: no record left, the run ends with the current reply
    uint16_t nFrameLength = 0;
    CHexImage::CReadMark mark;
    uint32_t nGeneration = 0;
    bool bReady = false;
  };
  CPreparedRequest m_prepared;
  /// Moves on a rewind, any request the front end starts, a new or reshaped
  /// file and Disconnect: a prepared request of another generation is stale.
  std::atomic<uint32_t> m_nPreparedGeneration{0};
  /// The worker's clock for a step: read once by each transmit step, or
  /// taken from the reply that arrived in the same pass (fresh).
  uint32_t m_nStepTick = 0;
  bool m_bStepTickFresh = false;
  /// The generation when the current request was sent.
  uint32_t m_nSendGeneration = 0;
  /// The prepared request handed to the link to go out on the current one's
  /// acknowledgement: ARMED until the worker learns its fate, FIRED_UNREAD
  /// when it went out while the acknowledgement has not reached the worker.
  enum class ChainState : uint8_t { NONE, ARMED, FIRED_UNREAD };
  ChainState m_chain = ChainState::NONE;
  bool m_bReadThisPass = false;  ///< the pass's receive step delivered bytes
  /// A program request's acknowledgement as the board frames it.
  uint8_t m_programAck[8] = {};
  uint16_t m_nProgramAckLength = 0;
  LinkType m_activeLink = LINK_NONE;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bWorkerExited{false};
  CSerialLink m_serialLink;
  CHidLink m_hidLink;
  CUdpLink m_udpLink;

  /// Cuts the worker's link wait short when a request is armed or a stop is
  /// asked from another thread, so that it goes out at once.
  CWakeEvent m_wakeEvent;
  std::mutex m_exitMutex;  ///< with m_exitCv: StopWorker waits for the worker's exit
  std::condition_variable m_exitCv;
  CTraceSink* m_pTraceSink = nullptr;

  // Statistics: written by the worker (requests also by the arming thread).
  std::atomic<uint32_t> m_nRequests{0};
  std::atomic<uint32_t> m_nSends{0};
  std::atomic<uint32_t> m_nResends{0};
  std::atomic<uint32_t> m_nTimeouts{0};
  std::atomic<uint64_t> m_nBytesSent{0};
  std::atomic<uint64_t> m_nBytesReceived{0};
  std::atomic<uint32_t> m_nReplies{0};
  std::atomic<uint32_t> m_nIgnoredReplies{0};
  std::atomic<uint32_t> m_nCrcErrors{0};
  std::atomic<uint8_t> m_nLastReplyCode{0};
  std::atomic<uint32_t> m_nLastReplyTick{0};
};
