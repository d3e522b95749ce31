#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image/hex_image.h"
#include "links/hid_link.h"
#include "links/serial_link.h"
#include "links/udp_link.h"
#include "platform/wake_event.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"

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
  /// Asks the worker to stop and waits until it has left its loop (at most
  /// about one second plus one bounded link wait). Returns at once when none runs.
  void StopWorker();
  bool IsWorkerRunning() const { return m_pWorkerThread != nullptr; }
  /// Programming: record lines handed out and the file's record lines.
  /// Other commands: sends made and the send budget. Before any request both
  /// outputs are left as they are.
  void GetProgress(int32_t* position, int32_t* range) const;

  // --- requests -----------------------------------------------------------
  /// Builds, frames and arms one request: `retries` sends (the first
  /// included), `timeoutMs` apart. False, with nothing armed, for an unknown
  /// code, no file, or no record left (the normal end of a programming run).
  bool SendCommand(uint8_t command, uint16_t retries, uint16_t timeoutMs);
  /// CRC-16 of the flash image built from the loaded file (0 without a file).
  uint16_t ImageCrc();

  // --- HEX file -----------------------------------------------------------
  bool LoadHexFile();                         ///< asks the user for the file
  bool LoadHexFile(const std::string& path);  ///< loads a known path
  const std::string& HexLoadError() const { return m_hexImage.LoadError(); }
  CHexImage& HexImage() { return m_hexImage; }

  // --- links --------------------------------------------------------------
  /// Stores `type` as the active link and opens it. Serial: `serialDevice`,
  /// when not empty, is opened instead of port `portIndex` of the port table.
  bool OpenLink(LinkType type, int portIndex, int baudIndex, uint32_t vendorId, uint32_t productId, uint16_t udpPort,
                uint32_t ipAddress, CNotifyTarget* notifyWindow, const std::string& serialDevice = {});
  bool IsLinkOpen(LinkType type) const;
  void CloseLink();
  int WriteLink(const uint8_t* data, int length);
  uint16_t ReadLink(uint8_t* buffer, int capacity);
  /// Milliseconds a frame of `length` bytes takes on the active link after
  /// WriteLink returned: its wire time on a serial line, 0 elsewhere.
  uint32_t LinkWireTimeMs(int length) const;
  bool IsOwnDevice(LinkType type, const char* deviceName) const;
  LinkType ActiveLink() const { return m_activeLink; }
  CSerialLink& SerialLink() { return m_serialLink; }
  CHidLink& HidLink() { return m_hidLink; }
  CUdpLink& UdpLink() { return m_udpLink; }

  // --- read-only views for tests and tools ----------------------------------
  const uint8_t* TxBuffer() const { return m_txBuffer; }
  uint16_t TxLength() const { return m_nTxLength.load(std::memory_order_acquire); }
  uint16_t RetriesLeft() const { return m_nRetriesLeft.load(std::memory_order_acquire); }
  uint16_t RetryBudget() const { return m_nRetryBudget.load(std::memory_order_acquire); }
  uint16_t TimeoutMs() const { return m_nTimeoutMs.load(std::memory_order_acquire); }
  uint8_t LastCommand() const { return m_nLastCommand.load(std::memory_order_acquire); }
  /// Frames sent since construction (every send and resend).
  uint32_t FramesSent() const { return m_nFramesSent.load(std::memory_order_relaxed); }
  /// Bytes of frames sent since construction.
  uint64_t BytesSent() const { return m_nBytesSent.load(std::memory_order_relaxed); }

  /// The codec on the engine's own buffers (public for tests).
  void EncodeFrame(uint16_t bodyLength);
  void ParseBytes(const uint8_t* bytes, uint16_t count);
  const uint8_t* RxBuffer() const { return m_rxBuffer; }
  uint16_t RxLength() const { return m_nRxLength; }
  bool FrameComplete() const { return m_bFrameComplete; }
  void ClearFrameComplete() { m_bFrameComplete = false; }

 private:
  static uint32_t WorkerThreadProc(CLoaderEngine* engine);
  /// One read of the link into the parser; acts on a completed reply or a timeout.
  /// True when bytes arrived.
  bool ReceiveStep();
  /// Milliseconds until the outstanding request's next send is due (0 when
  /// due now), or -1 when none is due: a bound for the link's read wait.
  int MsUntilResend() const;
  /// The resend scheduler; true when it sent a frame.
  bool TransmitStep();
  /// Whether a completed reply with `code` answers the request now outstanding.
  bool IsReplyToCurrentRequest(uint8_t code) const;
  void HandleReply();
  /// True on the worker thread (its own follow-on requests need no wake-up).
  static bool IsWorkerThread();
  void Post(uint32_t message, uint32_t wParam, const uint8_t* payload, uint16_t payloadLength);
  bool BuildProgramBody(uint16_t* bodyLength);

  std::unique_ptr<std::thread> m_pWorkerThread;
  std::atomic<CNotifyTarget*> m_hNotifyWnd{nullptr};
  uint8_t m_txBuffer[TX_BUFFER_SIZE] = {};
  std::atomic<uint16_t> m_nTxLength{0};
  uint8_t m_rxBuffer[RX_BUFFER_SIZE] = {};
  uint16_t m_nRxLength = 0;
  std::atomic<uint16_t> m_nRetriesLeft{0};
  bool m_bFrameComplete = false;
  std::atomic<uint8_t> m_nLastCommand{0};
  bool m_bTimedOut = false;
  TxState m_txState = TX_IDLE;
  std::atomic<uint16_t> m_nRetryBudget{0};
  std::atomic<uint16_t> m_nTimeoutMs{0};
  CHexImage m_hexImage;
  std::atomic<bool> m_bRewind{true};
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
  std::atomic<uint32_t> m_nFramesSent{0};
  std::atomic<uint64_t> m_nBytesSent{0};
};
