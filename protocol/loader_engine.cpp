// The worker thread: resend scheduler, receive step, reply dispatch; and the
// framing and arming of requests.
#include "protocol/loader_engine.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "crc/crc16.h"

#include "platform/notify.h"
#include "platform/tick.h"
#include "protocol/request_builder.h"

uint8_t g_requestBody[REQUEST_BODY_SIZE];
bool g_bEscapePending = false;
uint32_t g_dwResendDeadline = 0;

namespace {
/// Bytes the worker asks of one link read, and the room it reads into.
constexpr int READ_CAPACITY = 245;
constexpr int READ_BUFFER_SIZE = 252;

thread_local bool t_bWorkerThread = false;
}  // namespace

CLoaderEngine::CLoaderEngine() {
  m_serialLink.SetWakeHandle(m_wakeEvent.Handle());
  m_hidLink.SetWakeHandle(m_wakeEvent.Handle());
  m_udpLink.SetWakeHandle(m_wakeEvent.Handle());
  uint8_t body[REQUEST_BODY_SIZE] = {CMD_PROGRAM};
  uint8_t frame[TX_BUFFER_SIZE];
  m_nProgramAckLength = std::min<uint16_t>(FrameBody(body, 1, frame), sizeof m_programAck);
  std::copy_n(frame, m_nProgramAckLength, m_programAck);
}

bool CLoaderEngine::IsWorkerThread() { return t_bWorkerThread; }

CLoaderEngine::~CLoaderEngine() { StopWorker(); }

void CLoaderEngine::StartWorker(CNotifyTarget* window) {
  m_hNotifyWnd.store(window, std::memory_order_release);
  if (m_pWorkerThread) return;
  m_bStopRequested.store(false, std::memory_order_release);
  m_bWorkerExited.store(false, std::memory_order_release);
  try {
    m_pWorkerThread = std::make_unique<std::thread>(&CLoaderEngine::WorkerThreadProc, this);
  } catch (const std::system_error&) {
    // No thread: requests are still built but never sent.
    m_pWorkerThread.reset();
  }
}

void CLoaderEngine::StopWorker() {
  if (!m_pWorkerThread) return;
  m_bStopRequested.store(true, std::memory_order_release);
  m_wakeEvent.Signal();  // ends a link wait at once
  // No thread is killed: every wait in a pass is bounded, so the worker
  // leaves its loop within one pass, and signals it as it goes.
  {
    std::unique_lock<std::mutex> lock(m_exitMutex);
    m_exitCv.wait(lock, [this] { return m_bWorkerExited.load(std::memory_order_acquire); });
  }
  m_pWorkerThread->join();  // reaps a thread that has already left its loop
  m_pWorkerThread.reset();
}

uint32_t CLoaderEngine::WorkerThreadProc(CLoaderEngine* engine) {
  t_bWorkerThread = true;
  while (!engine->m_bStopRequested.load(std::memory_order_acquire)) {
    // A pass that moved bytes goes straight on, so that the next request
    // leaves right after the reply that released it. An idle pass whose read
    // returned at once (no link, a link that cannot receive yet) sleeps a
    // millisecond so as not to spin; one whose read waited has paused already.
    // The step ticks tell which: each pass's transmit step reads the clock.
    const uint32_t before = engine->m_nStepTick;
    if (!engine->Pass() && engine->m_nStepTick == before) SleepMs(1);
  }
  {
    std::lock_guard<std::mutex> lock(engine->m_exitMutex);
    engine->m_bWorkerExited.store(true, std::memory_order_release);
  }
  engine->m_exitCv.notify_all();
  return 0;
}

bool CLoaderEngine::Pass() {
  m_wakeEvent.Clear();
  const bool received = ReceiveStep();
  m_bReadThisPass = received;
  const bool sent = TransmitStep();
  return received || sent;
}

bool CLoaderEngine::TransmitStep() {
  // One clock read per step: the tick of a reply taken in this pass is now.
  const uint32_t now = m_bStepTickFresh ? m_nStepTick : TickCountMs();
  m_nStepTick = now;
  m_bStepTickFresh = false;
  const uint16_t retriesLeft = m_nRetriesLeft.load(std::memory_order_acquire);
  if (m_txState == TX_IDLE) {
    if (retriesLeft == 0) return false;
  } else {
    if (retriesLeft == 0) {
      // The last allowed send is out: report at once, not after its interval.
      m_bTimedOut = true;
      m_txState = TX_IDLE;
      return false;
    }
    if (!TickIsAfter(now, g_dwResendDeadline)) return false;
    if (m_chain != ChainState::NONE) {
      const ChainFate fate = SettleChain(now);
      if (fate != ChainFate::RESEND) return fate == ChainFate::TAKEN_AS_SENT;
    }
  }
  const bool firstSend = m_txState == TX_IDLE;
  if (firstSend) m_nSendGeneration = m_nPreparedGeneration.load(std::memory_order_acquire);
  WriteLink(m_txBuffer, m_nTxLength.load(std::memory_order_relaxed));  // a failed write counts as a send
  // The interval counts from when the frame has left the host: after the
  // write, and on a serial line after its bytes' time on the wire. A long
  // frame on a slow line would otherwise be sent again before the board
  // could even have read it.
  // A write that only hands the frame on returns at once; one that may wait
  // for room (a serial port on Windows, HID without its writer) needs the clock read again.
  const uint32_t sent = LinkWriteReturnsAtOnce() ? now : (m_nStepTick = TickCountMs());
  NoteSent(now, sent, firstSend);
  return true;
}

void CLoaderEngine::NoteSent(uint32_t now, uint32_t sent, bool firstSend) {
  const uint16_t length = m_nTxLength.load(std::memory_order_relaxed);
  const uint16_t timeoutMs = m_nTimeoutMs.load(std::memory_order_relaxed);
  const uint16_t budget = m_nRetryBudget.load(std::memory_order_relaxed);
  const uint16_t retriesLeft = m_nRetriesLeft.load(std::memory_order_acquire);
  m_nSends.fetch_add(1, std::memory_order_relaxed);
  if (m_txState == TX_WAITING) m_nResends.fetch_add(1, std::memory_order_relaxed);
  m_nBytesSent.fetch_add(length, std::memory_order_relaxed);
  if (m_pTraceSink != nullptr) {
    CTraceFrame frame;
    frame.bSent = true;
    frame.nCommand = m_nLastCommand.load(std::memory_order_relaxed);
    frame.pBytes = m_txBuffer;
    frame.nLength = length;
    frame.nSend = static_cast<uint16_t>(budget - retriesLeft + 1);
    frame.nSends = budget;
    frame.nTick = now;
    Trace(frame);
  }
  // Decrement after the frame was read out, so that a new request armed on
  // seeing the count reach 0 never overwrites a frame being sent.
  m_nRetriesLeft.fetch_sub(1, std::memory_order_acq_rel);
  m_txState = TX_WAITING;
  g_dwResendDeadline = sent + timeoutMs + LinkWireTimeMs(length);
  if (!firstSend) return;
  // A chain left from the request before (the front end started this one
  // while it was armed) is over, whatever became of it.
  if (m_chain != ChainState::NONE) {
    (void)TakeLinkChain();
    m_chain = ChainState::NONE;
  }
  // The request is out: the host's work for the next one is done now, while
  // the board answers, not after its reply.
  if (m_nLastCommand.load(std::memory_order_relaxed) == CMD_PROGRAM) {
    PrepareNext();
    ChainPrepared();
  }
}

void CLoaderEngine::ChainPrepared() {
  // Only behind a request that has a resend left: one whose last send is out
  // times out at once, and a chain is settled before each resend. Once sent
  // twice, a request may be acknowledged twice, and the second
  // acknowledgement would release the frame after the next.
  if (m_prepared.bReady && m_prepared.nBodyLength != 0 && m_nRetriesLeft.load(std::memory_order_acquire) != 0 &&
      ChainLink(m_prepared.frame, m_prepared.nFrameLength, m_programAck, m_nProgramAckLength))
    m_chain = ChainState::ARMED;
}

CLoaderEngine::ChainFate CLoaderEngine::SettleChain(uint32_t now) {
  if (m_chain == ChainState::ARMED) {
    if (!TakeLinkChain()) {
      m_chain = ChainState::NONE;  // it never will go
      return ChainFate::RESEND;
    }
    // The acknowledgement came to the writer, so it is in the worker's input
    // too, or it was taken there for something else: the next pass reads it
    // without waiting, since the resend is due.
    m_chain = ChainState::FIRED_UNREAD;
    return ChainFate::READ_FIRST;
  }
  // FIRED_UNREAD, and the pass read no acknowledgement. While reads deliver
  // other bytes it may still be behind them; once one comes back empty, the
  // writer's word is the only one there will be.
  if (m_bReadThisPass) return ChainFate::READ_FIRST;
  m_txState = TX_IDLE;
  m_nRetriesLeft.store(0, std::memory_order_release);
  m_bTimedOut = false;
  m_nReplies.fetch_add(1, std::memory_order_relaxed);
  m_nLastReplyCode.store(CMD_PROGRAM, std::memory_order_relaxed);
  m_nLastReplyTick.store(now, std::memory_order_relaxed);
  ProgramAcknowledged(nullptr, 0);
  return ChainFate::TAKEN_AS_SENT;
}

void CLoaderEngine::PrepareNext() {
  m_prepared.bReady = false;
  m_prepared.nBodyLength = BuildNextProgramBody(m_hexImage, &m_prepared.mark, m_prepared.body);
  m_prepared.nFrameLength = 0;
  if (m_prepared.nBodyLength != 0) {
    m_prepared.nFrameLength = FrameBody(m_prepared.body, m_prepared.nBodyLength, m_prepared.frame);
    if (m_prepared.nFrameLength == 0) return;  // cannot be framed: built again when due, and refused then
  }
  m_prepared.nGeneration = m_nSendGeneration;
  m_prepared.bReady = true;
}

bool CLoaderEngine::ArmPrepared(uint16_t retries, uint16_t timeoutMs, bool* ended) {
  *ended = false;
  const bool usable =
      m_prepared.bReady && m_prepared.nGeneration == m_nPreparedGeneration.load(std::memory_order_acquire);
  m_prepared.bReady = false;
  if (!usable) return false;
  m_nTxLength.store(0, std::memory_order_relaxed);
  m_nLastCommand.store(CMD_PROGRAM, std::memory_order_release);
  if (m_prepared.nBodyLength == 0) {
    *ended = true;  // as a build that finds no record left
    return false;
  }
  if (!m_hexImage.Seek(m_prepared.mark)) return false;
  std::copy_n(m_prepared.body, m_prepared.nBodyLength + 2u, g_requestBody);
  std::copy_n(m_prepared.frame, m_prepared.nFrameLength, m_txBuffer);
  m_nTxLength.store(m_prepared.nFrameLength, std::memory_order_relaxed);
  Arm(retries, timeoutMs);
  return true;
}

void CLoaderEngine::ParseBytes(const uint8_t* bytes, uint16_t count) {
  uint32_t crcErrors = 0;
  CRxState state{m_rxBuffer, &m_nRxLength, &m_bFrameComplete, &g_bEscapePending, &crcErrors};
  if (m_pTraceSink != nullptr) {
    state.pRaw = m_rxRaw;
    state.pRawLength = &m_nRxRawLength;
  }
  ParseFrameBytes(state, bytes, count);
  if (crcErrors != 0) m_nCrcErrors.fetch_add(crcErrors, std::memory_order_relaxed);
}

int CLoaderEngine::MsUntilResend() const {
  if (m_txState != TX_WAITING || m_nRetriesLeft.load(std::memory_order_acquire) == 0) return -1;
  // A send is due once the tick is strictly past the deadline.
  // The tick of the transmit step just before: a read wait starts right after it.
  const int32_t left = static_cast<int32_t>(g_dwResendDeadline - m_nStepTick) + 1;
  return left > 0 ? left : 0;
}

bool CLoaderEngine::ReceiveStep() {
  uint8_t buffer[READ_BUFFER_SIZE];
  // The USB link's read time (100 ms) is longer than the gap between
  // resends may drift; its wait ends when the next send is due.
  const int resendMs = MsUntilResend();
  if (m_activeLink == LINK_USB && resendMs >= 0) m_hidLink.LimitNextReadWait(resendMs);
  const uint16_t n = ReadLink(buffer, READ_CAPACITY);
  TakeBytes(buffer, n);
  return n > 0;
}

void CLoaderEngine::TakeBytes(const uint8_t* bytes, uint16_t count) {
  if (count > 0) m_nBytesReceived.fetch_add(count, std::memory_order_relaxed);
  // Bytes behind a completed frame in the same read are dropped with the buffer.
  ParseBytes(bytes, count);
  bool handled = false;
  if (m_bFrameComplete) {
    m_bFrameComplete = false;
    const uint8_t code = m_rxBuffer[0];
    const uint16_t payloadLength = m_nRxLength >= 3 ? static_cast<uint16_t>(m_nRxLength - 3) : 0;
    const char* fate = ReplyFate(code, payloadLength);
    m_nLastReplyCode.store(code, std::memory_order_relaxed);
    // Read on every reply, and before the next request goes out: the cheap
    // clock (a few ms of lag are nothing beside a resend timeout).
    const uint32_t now = CoarseTickCountMs();
    m_nStepTick = now;
    m_bStepTickFresh = true;
    m_nLastReplyTick.store(now, std::memory_order_relaxed);
    if (m_pTraceSink != nullptr) {
      CTraceFrame frame;
      frame.nCommand = code;
      frame.pBytes = m_rxBuffer;
      frame.nLength = static_cast<uint16_t>(payloadLength + 1);
      frame.nTick = now;
      frame.szFate = fate != nullptr ? fate : "reply";
      frame.pRaw = m_rxRaw;
      frame.nRawLength = m_nRxRawLength;
      Trace(frame);
      m_nRxRawLength = 0;
    }
    if (fate == nullptr) {
      m_txState = TX_IDLE;
      m_nRetriesLeft.store(0, std::memory_order_release);
      m_bTimedOut = false;
      handled = true;
      m_nReplies.fetch_add(1, std::memory_order_relaxed);
      HandleReply();
    } else {
      m_nIgnoredReplies.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!handled && m_bTimedOut) {
    m_bTimedOut = false;
    m_nTimeouts.fetch_add(1, std::memory_order_relaxed);
    const uint8_t command = m_nLastCommand.load(std::memory_order_acquire);
    if (command >= CMD_VERSION && command <= CMD_VERIFY) Post(WM_LOADER_TIMEOUT, command, nullptr, 0);
  }
}

const char* CLoaderEngine::ReplyFate(uint8_t code, uint16_t payloadLength) const {
  // Only a request that has gone out can be answered; that includes the one
  // whose sends just ran out, as long as its timeout is not yet reported.
  if (m_txState != TX_WAITING && !m_bTimedOut) return "nothing outstanding";
  // The protocol has no sequence numbers: a duplicated or late reply to an
  // earlier request is recognised by its code. Taking it for the current
  // request would end that request unanswered, or chain a programming step
  // on the worker while the front end arms the next request. A code the
  // board does not define still ends the current request.
  const bool known = code >= CMD_VERSION && code <= CMD_RUN_APP;
  if (known && code != m_nLastCommand.load(std::memory_order_acquire)) return "another request's code";
  // A reply too short for what its command carries (a verify reply without
  // its CRC) is no answer: taking it would read bytes the board never sent.
  if (payloadLength < ReplyPayloadNeeded(code)) return "too short for its command";
  return nullptr;
}

void CLoaderEngine::HandleReply() {
  const uint8_t code = m_rxBuffer[0];
  // Code, payload, then the two CRC bytes.
  const uint16_t payloadLength = m_nRxLength >= 3 ? static_cast<uint16_t>(m_nRxLength - 3) : 0;
  switch (code) {
    case CMD_VERSION:
    case CMD_ERASE:
    case CMD_VERIFY:
      Post(WM_LOADER_RESPONSE, code, m_rxBuffer + 1, payloadLength);
      break;
    case CMD_PROGRAM:
      ProgramAcknowledged(m_rxBuffer + 1, payloadLength);
      break;
    default:
      break;  // unknown codes and run-application replies end the request silently
  }
}

void CLoaderEngine::ProgramAcknowledged(const uint8_t* payload, uint16_t payloadLength) {
  // The board took a chunk: send the next one with the same budget, or
  // report the run complete when no record is left.
  m_nRecordsAcknowledged.store(m_hexImage.m_nLinesRead.load(std::memory_order_relaxed), std::memory_order_release);
  m_bRewind.store(false, std::memory_order_release);
  const uint16_t retries = m_nRetryBudget.load(std::memory_order_relaxed);
  const uint16_t timeoutMs = m_nTimeoutMs.load(std::memory_order_relaxed);
  // Whether the next request went out already, released by this reply.
  const bool chainedOut = m_chain == ChainState::FIRED_UNREAD || (m_chain == ChainState::ARMED && TakeLinkChain());
  m_chain = ChainState::NONE;
  bool ended = false;
  bool armed = true;
  if (chainedOut) {
    // It is on the wire: armed as sent. When it has gone stale meanwhile
    // (the front end started another request), that request goes on, and
    // nothing is built.
    if (ArmPrepared(retries, timeoutMs, &ended)) {
      m_nSendGeneration = m_nPreparedGeneration.load(std::memory_order_acquire);
      NoteSent(m_nStepTick, m_nStepTick, true);
    }
  } else {
    // The request prepared while this one was out, or (none usable) one
    // built now: the same bytes either way.
    armed = ArmPrepared(retries, timeoutMs, &ended) || (!ended && BuildAndArm(CMD_PROGRAM, retries, timeoutMs));
  }
  // Rewind is back on before the completion is posted: a front end that
  // starts the next run at once must start it from the first line.
  m_bRewind.store(true, std::memory_order_release);
  if (!armed) Post(WM_LOADER_RESPONSE, CMD_PROGRAM, payload, payloadLength);
}

void CLoaderEngine::Post(uint32_t message, uint32_t wParam, const uint8_t* payload, uint16_t payloadLength) {
  CNotifyTarget* target = m_hNotifyWnd.load(std::memory_order_acquire);
  if (target == nullptr) return;
  CNotification notification;
  notification.nMessage = message;
  notification.wParam = wParam;
  // A copy, taken now: later bytes parsed into the receive buffer must not
  // change what the receiver reads.
  const uint16_t n = payloadLength < NOTIFY_PAYLOAD_SIZE ? payloadLength : NOTIFY_PAYLOAD_SIZE;
  for (uint16_t i = 0; i < n; ++i) notification.payload[i] = payload[i];
  notification.nPayloadLength = n;
  target->Post(std::move(notification));
}

void CLoaderEngine::Trace(const CTraceFrame& frame) { m_pTraceSink->OnFrame(frame); }

void CLoaderEngine::GetProgress(int32_t* position, int32_t* range) const {
  const uint8_t command = m_nLastCommand.load(std::memory_order_acquire);
  if (command == CMD_PROGRAM) {
    *position = m_hexImage.m_nLinesRead.load(std::memory_order_relaxed);
    *range = m_hexImage.m_nTotalLines.load(std::memory_order_relaxed);
  } else if (command >= CMD_VERSION && command <= CMD_RUN_APP) {
    const uint16_t budget = m_nRetryBudget.load(std::memory_order_relaxed);
    *position = budget - m_nRetriesLeft.load(std::memory_order_relaxed);
    *range = budget;
  }
}

CLinkStatistics CLoaderEngine::Statistics() const {
  CLinkStatistics s;
  s.nRequests = m_nRequests.load(std::memory_order_relaxed);
  s.nSends = m_nSends.load(std::memory_order_relaxed);
  s.nResends = m_nResends.load(std::memory_order_relaxed);
  s.nTimeouts = m_nTimeouts.load(std::memory_order_relaxed);
  s.nBytesSent = m_nBytesSent.load(std::memory_order_relaxed);
  s.nBytesReceived = m_nBytesReceived.load(std::memory_order_relaxed);
  s.nReplies = m_nReplies.load(std::memory_order_relaxed);
  s.nIgnoredReplies = m_nIgnoredReplies.load(std::memory_order_relaxed);
  s.nCrcErrors = m_nCrcErrors.load(std::memory_order_relaxed);
  s.nLastReplyCode = m_nLastReplyCode.load(std::memory_order_relaxed);
  s.nLastReplyTick = m_nLastReplyTick.load(std::memory_order_relaxed);
  return s;
}

// --- requests ------------------------------------------------------------------

uint16_t CLoaderEngine::FrameBody(uint8_t* body, uint16_t bodyLength, uint8_t* frame) {
  // A body must leave room for its CRC in the body area; one that does not,
  // or whose frame would not fit the transmit buffer, gives length 0 and the
  // caller arms nothing.
  if (bodyLength == 0 || bodyLength + 2u > REQUEST_BODY_SIZE) return 0;
  const uint16_t crc = ComputeCrc16(body, bodyLength);
  body[bodyLength] = static_cast<uint8_t>(crc & 0xFF);
  body[bodyLength + 1] = static_cast<uint8_t>(crc >> 8);
  return static_cast<uint16_t>(StuffFrame(body, bodyLength + 2u, frame, TX_BUFFER_SIZE));
}

void CLoaderEngine::EncodeFrame(uint16_t bodyLength) {
  m_nTxLength.store(FrameBody(g_requestBody, bodyLength, m_txBuffer), std::memory_order_relaxed);
}

bool CLoaderEngine::SendCommand(uint8_t command, uint16_t retries, uint16_t timeoutMs) {
  // Whatever the worker prepared belongs to the request this one replaces.
  DropPrepared();
  return BuildAndArm(command, retries, timeoutMs);
}

bool CLoaderEngine::BuildAndArm(uint8_t command, uint16_t retries, uint16_t timeoutMs) {
  m_nTxLength.store(0, std::memory_order_relaxed);
  m_nLastCommand.store(command, std::memory_order_release);
  const bool rewind = m_bRewind.load(std::memory_order_acquire);
  if (command == CMD_PROGRAM && rewind) {
    DropPrepared();
    m_nRecordsAcknowledged.store(0, std::memory_order_release);
  }
  const uint16_t bodyLength = BuildRequestBody(command, m_hexImage, rewind, g_requestBody, &m_recordSubset);
  return ArmRequest(bodyLength, retries, timeoutMs);
}

bool CLoaderEngine::SendVerifyOf(uint32_t start, uint32_t length, uint16_t crc, uint16_t retries, uint16_t timeoutMs) {
  DropPrepared();
  m_nTxLength.store(0, std::memory_order_relaxed);
  m_nLastCommand.store(CMD_VERIFY, std::memory_order_release);
  return ArmRequest(BuildVerifyBody(start, length, crc, g_requestBody), retries, timeoutMs);
}

bool CLoaderEngine::SendVerifyOver(uint32_t start, uint32_t length, uint16_t retries, uint16_t timeoutMs,
                                   uint16_t* expected) {
  DropPrepared();
  m_nTxLength.store(0, std::memory_order_relaxed);
  m_nLastCommand.store(CMD_VERIFY, std::memory_order_release);
  if (!m_hexImage.IsLoaded()) return false;
  uint32_t imageStart = 0;
  uint32_t imageLength = 0;
  uint16_t imageCrc = 0;
  m_hexImage.BuildImage(&imageStart, &imageLength, &imageCrc);
  const uint8_t* flash = CHexImage::FlashImage();
  static const std::array<uint8_t, 64> ERASED = [] {
    std::array<uint8_t, 64> bytes{};
    bytes.fill(0xFF);
    return bytes;
  }();
  uint16_t crc = 0;
  for (uint32_t at = 0; at < length;) {
    const uint32_t address = start + at;
    const uint32_t index = address - FLASH_IMAGE_BASE;
    if (address >= FLASH_IMAGE_BASE && index < FLASH_IMAGE_SIZE) {
      const uint32_t n = std::min(length - at, FLASH_IMAGE_SIZE - index);
      crc = UpdateCrc16(crc, flash + index, n);
      at += n;
    } else {
      const uint32_t n = std::min<uint32_t>(length - at, static_cast<uint32_t>(ERASED.size()));
      crc = UpdateCrc16(crc, ERASED.data(), n);
      at += n;
    }
  }
  *expected = crc;
  return ArmRequest(BuildVerifyBody(start, length, crc, g_requestBody), retries, timeoutMs);
}

bool CLoaderEngine::ArmRequest(uint16_t bodyLength, uint16_t retries, uint16_t timeoutMs) {
  if (bodyLength == 0) return false;
  EncodeFrame(bodyLength);
  if (m_nTxLength.load(std::memory_order_relaxed) == 0) return false;
  Arm(retries, timeoutMs);
  return true;
}

void CLoaderEngine::Arm(uint16_t retries, uint16_t timeoutMs) {
  if (m_nLastCommand.load(std::memory_order_relaxed) == CMD_RUN_APP) {
    retries = RUN_APP_RETRIES;
    timeoutMs = RUN_APP_TIMEOUT_MS;
  }
  m_nRetryBudget.store(retries, std::memory_order_relaxed);
  m_nTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
  m_nRequests.fetch_add(1, std::memory_order_relaxed);
  // Arming last, with release: the worker acts on a request only after it
  // has seen a nonzero count, and then sees the whole frame.
  m_nRetriesLeft.store(retries, std::memory_order_release);
  // The worker may sit in a link wait of up to 100 ms; a request armed from
  // another thread goes out on its next pass, which this starts at once.
  if (!IsWorkerThread()) m_wakeEvent.Signal();
}

uint16_t CLoaderEngine::ImageCrc() {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
  m_hexImage.BuildImage(&start, &length, &crc);
  return crc;
}

void CLoaderEngine::ImageRange(uint32_t* start, uint32_t* length, uint16_t* crc) {
  m_hexImage.BuildImage(start, length, crc);
}

bool CLoaderEngine::LoadHexFile() {
  DropPrepared();
  return m_hexImage.LoadHexFile();
}

bool CLoaderEngine::LoadHexFile(const std::string& path) {
  DropPrepared();
  return m_hexImage.LoadHexFile(path);
}
