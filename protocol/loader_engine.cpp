// The worker thread: resend scheduler, receive step, reply dispatch.
#include "protocol/loader_engine.h"

#include <chrono>
#include <system_error>

#include "platform/notify.h"
#include "platform/tick.h"

bool g_bEscapePending = false;
uint32_t g_dwResendDeadline = 0;

namespace {
/// Bytes the worker asks of one link read, and the room it reads into.
constexpr int READ_CAPACITY = 245;
constexpr int READ_BUFFER_SIZE = 252;
/// How long StopWorker waits for the worker's own exit before it reports a
/// worker that overruns its bounded waits (it still joins it: none is killed).
constexpr auto STOP_WAIT = std::chrono::milliseconds(1000 + 2000);
}  // namespace

namespace {
thread_local bool t_bWorkerThread = false;
}

CLoaderEngine::CLoaderEngine() {
  m_serialLink.SetWakeHandle(m_wakeEvent.Handle());
  m_hidLink.SetWakeHandle(m_wakeEvent.Handle());
  m_udpLink.SetWakeHandle(m_wakeEvent.Handle());
}

bool CLoaderEngine::IsWorkerThread() { return t_bWorkerThread; }

CLoaderEngine::~CLoaderEngine() { StopWorker(); }

void CLoaderEngine::StartWorker(CNotifyTarget* window) {
  m_hNotifyWnd.store(window, std::memory_order_release);
  if (m_pWorkerThread) return;
  m_bStopRequested.store(false, std::memory_order_release);
  try {
    m_pWorkerThread = std::make_unique<std::thread>(&CLoaderEngine::WorkerThreadProc, this);
  } catch (const std::system_error&) {
    // No thread: requests are still built but never sent.
    m_pWorkerThread.reset();
  }
}

void CLoaderEngine::StopWorker() {
  if (!m_pWorkerThread) return;
  m_bWorkerExited.store(false, std::memory_order_release);
  m_bStopRequested.store(true, std::memory_order_release);
  m_wakeEvent.Signal();
  {
    std::unique_lock<std::mutex> lock(m_exitMutex);
    m_exitCv.wait_for(lock, STOP_WAIT, [this] { return m_bWorkerExited.load(std::memory_order_acquire); });
  }
  // Every wait in a pass is bounded, so the worker always leaves its loop;
  // the join only reaps a thread that has already ended.
  m_pWorkerThread->join();
  m_pWorkerThread.reset();
}

uint32_t CLoaderEngine::WorkerThreadProc(CLoaderEngine* engine) {
  t_bWorkerThread = true;
  while (!engine->m_bStopRequested.load(std::memory_order_acquire)) {
    engine->m_wakeEvent.Clear();
    const uint32_t passStart = TickCountMs();
    const bool received = engine->ReceiveStep();
    const bool sent = engine->TransmitStep();
    // A pass that moved bytes goes straight on, so that the next request
    // leaves right after the reply that released it. An idle pass whose read
    // returned at once (no link, a link that cannot receive yet) sleeps a
    // millisecond so as not to spin; one whose read waited has paused already.
    if (received || sent)
      std::this_thread::yield();
    else if (TickCountMs() == passStart)
      SleepMs(1);
  }
  {
    std::lock_guard<std::mutex> lock(engine->m_exitMutex);
    engine->m_bWorkerExited.store(true, std::memory_order_release);
  }
  engine->m_exitCv.notify_all();
  return 0;
}

bool CLoaderEngine::TransmitStep() {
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
    if (!TickIsAfter(TickCountMs(), g_dwResendDeadline)) return false;
  }
  const uint16_t length = m_nTxLength.load(std::memory_order_relaxed);
  const uint16_t timeoutMs = m_nTimeoutMs.load(std::memory_order_relaxed);
  WriteLink(m_txBuffer, length);  // a failed write counts as a send
  m_nFramesSent.fetch_add(1, std::memory_order_relaxed);
  m_nBytesSent.fetch_add(length, std::memory_order_relaxed);
  // Decrement after the frame was read out, so that a new request armed on
  // seeing the count reach 0 never overwrites a frame being sent.
  m_nRetriesLeft.fetch_sub(1, std::memory_order_acq_rel);
  m_txState = TX_WAITING;
  // The interval counts from when the frame has left the host: after the
  // write, and on a serial line after its bytes' time on the wire. A long
  // frame on a slow line would otherwise be sent again before the board
  // could even have read it.
  g_dwResendDeadline = TickCountMs() + timeoutMs + LinkWireTimeMs(length);
  return true;
}

void CLoaderEngine::ParseBytes(const uint8_t* bytes, uint16_t count) {
  ParseFrameBytes(CRxState{m_rxBuffer, &m_nRxLength, &m_bFrameComplete, &g_bEscapePending}, bytes, count);
}

int CLoaderEngine::MsUntilResend() const {
  if (m_txState != TX_WAITING || m_nRetriesLeft.load(std::memory_order_acquire) == 0) return -1;
  // A send is due once the tick is strictly past the deadline.
  const int32_t left = static_cast<int32_t>(g_dwResendDeadline - TickCountMs()) + 1;
  return left > 0 ? left : 0;
}

bool CLoaderEngine::ReceiveStep() {
  uint8_t buffer[READ_BUFFER_SIZE];
  // The USB link's read time (100 ms) is longer than the gap between
  // resends may drift; its wait ends when the next send is due.
  const int resendMs = MsUntilResend();
  if (m_activeLink == LINK_USB && resendMs >= 0) m_hidLink.LimitNextReadWait(resendMs);
  const uint16_t n = ReadLink(buffer, READ_CAPACITY);
  // Bytes behind a completed frame in the same read are dropped with the buffer.
  ParseBytes(buffer, n);
  bool handled = false;
  if (m_bFrameComplete) {
    m_bFrameComplete = false;
    // A reply too short for what its command carries (a verify reply without
    // its CRC) is no answer: taking it would read bytes the board never sent.
    const uint16_t payloadLength = m_nRxLength >= 3 ? static_cast<uint16_t>(m_nRxLength - 3) : 0;
    if (IsReplyToCurrentRequest(m_rxBuffer[0]) && payloadLength >= ReplyPayloadNeeded(m_rxBuffer[0])) {
      m_txState = TX_IDLE;
      m_nRetriesLeft.store(0, std::memory_order_release);
      m_bTimedOut = false;
      handled = true;
      HandleReply();
    }
  }
  if (!handled && m_bTimedOut) {
    m_bTimedOut = false;
    const uint8_t command = m_nLastCommand.load(std::memory_order_acquire);
    if (command >= CMD_VERSION && command <= CMD_VERIFY) Post(WM_LOADER_TIMEOUT, command, nullptr, 0);
  }
  return n > 0;
}

bool CLoaderEngine::IsReplyToCurrentRequest(uint8_t code) const {
  // Only a request that has gone out can be answered; that includes the one
  // whose sends just ran out, as long as its timeout is not yet reported.
  if (m_txState != TX_WAITING && !m_bTimedOut) return false;
  // The protocol has no sequence numbers: a duplicated or late reply to an
  // earlier request is recognised by its code. Taking it for the current
  // request would end that request unanswered, or chain a programming step
  // on the worker while the front end arms the next request. A code the
  // board does not define still ends the current request.
  const bool known = code >= CMD_VERSION && code <= CMD_RUN_APP;
  return !known || code == m_nLastCommand.load(std::memory_order_acquire);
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
      // The board took a chunk: send the next one with the same budget, or
      // report the run complete when no record is left.
      m_bRewind.store(false, std::memory_order_release);
      {
        const bool armed = SendCommand(CMD_PROGRAM, m_nRetryBudget.load(std::memory_order_relaxed),
                                       m_nTimeoutMs.load(std::memory_order_relaxed));
        // Rewind is back on before the completion is posted: a front end that
        // starts the next run at once must start it from the first line.
        m_bRewind.store(true, std::memory_order_release);
        if (!armed) Post(WM_LOADER_RESPONSE, CMD_PROGRAM, m_rxBuffer + 1, payloadLength);
      }
      break;
    default:
      break;  // unknown codes and run-application replies end the request silently
  }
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

bool CLoaderEngine::LoadHexFile() { return m_hexImage.LoadHexFile(); }

bool CLoaderEngine::LoadHexFile(const std::string& path) { return m_hexImage.LoadHexFile(path); }
