// Building requests: the command set, the program-request chunking, framing
// and arming of the retry state.
#include "protocol/loader_engine.h"

uint8_t g_requestBody[REQUEST_BODY_SIZE];

void CLoaderEngine::EncodeFrame(uint16_t bodyLength) {
  const uint16_t crc = ComputeCrc16(g_requestBody, bodyLength);
  g_requestBody[bodyLength] = static_cast<uint8_t>(crc & 0xFF);
  g_requestBody[bodyLength + 1] = static_cast<uint8_t>(crc >> 8);
  // The builders only hand over bodies whose frame fits; should one not fit,
  // the length stays 0 and the caller arms nothing.
  const size_t length = StuffFrame(g_requestBody, bodyLength + 2u, m_txBuffer, TX_BUFFER_SIZE);
  m_nTxLength.store(static_cast<uint16_t>(length), std::memory_order_relaxed);
}

bool CLoaderEngine::BuildProgramBody(uint16_t* bodyLength) {
  // Space check per record: the body plus its CRC must fit the body area, and
  // the frame (SOH, stuffed body, a CRC that may need both bytes escaped, EOT)
  // the transmit buffer. A record with no room waits for the next request.
  constexpr size_t WORST_CRC_STUFFED = 4;
  size_t length = 1;
  size_t stuffed = 1;  // the code byte 3 never needs escaping
  uint8_t record[RECORD_READ_LIMIT];
  for (int i = 0; i < RECORDS_PER_REQUEST; ++i) {
    const uint16_t n = m_hexImage.ReadRecord(record, RECORD_READ_LIMIT);
    if (n == 0) break;
    const size_t recordStuffed = StuffedLength(record, n);
    if (length + n + 2 > REQUEST_BODY_SIZE || 2 + stuffed + recordStuffed + WORST_CRC_STUFFED > TX_BUFFER_SIZE) {
      m_hexImage.UnreadRecord();
      break;
    }
    for (uint16_t k = 0; k < n; ++k) g_requestBody[length + k] = record[k];
    length += n;
    stuffed += recordStuffed;
  }
  *bodyLength = static_cast<uint16_t>(length);
  return length > 1;
}

bool CLoaderEngine::SendCommand(uint8_t command, uint16_t retries, uint16_t timeoutMs) {
  m_nTxLength.store(0, std::memory_order_relaxed);
  m_nLastCommand.store(command, std::memory_order_release);
  if (command < CMD_VERSION || command > CMD_RUN_APP) return false;

  g_requestBody[0] = command;
  uint16_t bodyLength = 1;
  switch (command) {
    case CMD_PROGRAM:
      if (m_bRewind.load(std::memory_order_acquire) && !m_hexImage.Rewind()) return false;
      // No record left: the normal end of a programming run.
      if (!BuildProgramBody(&bodyLength)) return false;
      break;
    case CMD_VERIFY: {
      if (!m_hexImage.IsLoaded()) return false;
      uint32_t start = 0, length = 0;
      uint16_t crc = 0;
      m_hexImage.BuildImage(&start, &length, &crc);
      for (int i = 0; i < 4; ++i) {
        g_requestBody[1 + i] = static_cast<uint8_t>(start >> (8 * i));
        g_requestBody[5 + i] = static_cast<uint8_t>(length >> (8 * i));
      }
      g_requestBody[9] = static_cast<uint8_t>(crc & 0xFF);
      g_requestBody[10] = static_cast<uint8_t>(crc >> 8);
      bodyLength = 11;
      break;
    }
    default:
      break;  // version, erase, run application: the code alone
  }
  EncodeFrame(bodyLength);
  if (m_nTxLength.load(std::memory_order_relaxed) == 0) return false;

  if (command == CMD_RUN_APP) {
    retries = RUN_APP_RETRIES;
    timeoutMs = RUN_APP_TIMEOUT_MS;
  }
  m_nRetryBudget.store(retries, std::memory_order_relaxed);
  m_nTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
  // Arming last, with release: the worker acts on a request only after it
  // has seen a nonzero count, and then sees the whole frame.
  m_nRetriesLeft.store(retries, std::memory_order_release);
  // The worker may sit in a link wait of up to 100 ms; a request armed from
  // another thread goes out on its next pass, which this starts at once.
  if (!IsWorkerThread()) m_wakeEvent.Signal();
  return true;
}

uint16_t CLoaderEngine::ImageCrc() {
  uint32_t start = 0, length = 0;
  uint16_t crc = 0;
  m_hexImage.BuildImage(&start, &length, &crc);
  return crc;
}
