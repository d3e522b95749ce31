#pragma once
// The tests' seam into the engine: its buffers, request state and single
// worker steps, which the production header keeps private.
#include "protocol/loader_engine.h"

class CLoaderEngineTestPeer {
 public:
  explicit CLoaderEngineTestPeer(CLoaderEngine& engine) : m_engine(engine) {}

  const uint8_t* TxBuffer() const { return m_engine.m_txBuffer; }
  uint16_t TxLength() const { return m_engine.m_nTxLength.load(); }
  uint16_t RetriesLeft() const { return m_engine.m_nRetriesLeft.load(); }
  uint16_t RetryBudget() const { return m_engine.m_nRetryBudget.load(); }
  uint16_t TimeoutMs() const { return m_engine.m_nTimeoutMs.load(); }
  uint8_t LastCommand() const { return m_engine.m_nLastCommand.load(); }
  /// Frames sent since construction, resends included.
  uint32_t FramesSent() const { return m_engine.Statistics().nSends; }
  bool IsWorkerRunning() const { return m_engine.m_pWorkerThread != nullptr; }
  CHexImage& HexImage() { return m_engine.m_hexImage; }
  /// A program request is prepared and would be armed by the next reply.
  bool HasCurrentPreparedRequest() const {
    return m_engine.m_prepared.bReady && m_engine.m_prepared.nGeneration == m_engine.m_nPreparedGeneration.load();
  }

  // The codec on the engine's buffers.
  void EncodeFrame(uint16_t bodyLength) { m_engine.EncodeFrame(bodyLength); }
  void ParseBytes(const uint8_t* bytes, uint16_t count) { m_engine.ParseBytes(bytes, count); }
  const uint8_t* RxBuffer() const { return m_engine.m_rxBuffer; }
  uint16_t RxLength() const { return m_engine.m_nRxLength; }
  bool FrameComplete() const { return m_engine.m_bFrameComplete; }
  void ClearFrameComplete() { m_engine.m_bFrameComplete = false; }

  // The worker's steps, driven by a test instead of the worker thread.
  /// Where notifications go, without starting a worker.
  void SetTarget(CNotifyTarget* target) { m_engine.m_hNotifyWnd.store(target); }
  /// One pass: a read of the active link (none: nothing arrives), then the scheduler.
  bool Pass() { return m_engine.Pass(); }
  /// Bytes arriving as one link read would deliver them, then the scheduler.
  void Receive(const uint8_t* bytes, uint16_t count) {
    m_engine.TakeBytes(bytes, count);
    m_engine.TransmitStep();
  }

 private:
  CLoaderEngine& m_engine;
};

inline CLoaderEngineTestPeer Peer(CLoaderEngine& engine) { return CLoaderEngineTestPeer(engine); }
