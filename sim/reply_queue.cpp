/*
 * Splits replies into pieces and gives each a due time on a nanosecond clock that the caller
 * supplies. Three running marks, for the receive line, the processor and the transmit line, only
 * move forward, so new work waits behind earlier work. Push sends what is already due and stores
 * the rest, which leaves only through later Flush calls.
 */
#include "sim/reply_queue.h"

#include <algorithm>

namespace {

constexpr uint64_t NS_PER_SECOND = 1000000000;
constexpr uint64_t BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

}  // namespace

// The division drops the fraction: 115200 baud gives 10000000000 / 115200 = 86805 ns a byte.
CReplyQueue::CReplyQueue(const CTimingConfig& config)
    : m_config(config), m_nByteNs(config.nBaud != 0 ? NS_PER_SECOND * BITS_PER_BYTE / config.nBaud : 0) {}

uint64_t CReplyQueue::NoteReceived(size_t count, uint64_t nowNs) {
  if (m_nByteNs == 0) return nowNs;
  m_nRxFreeNs = std::max(m_nRxFreeNs, nowNs) + count * m_nByteNs;
  return m_nRxFreeNs;
}

void CReplyQueue::Push(CTransport& transport, const uint8_t* bytes, size_t length, int copies, uint64_t arrivedNs,
                       uint64_t busyUs, uint64_t nowNs) {
  const uint64_t doneNs = std::max(arrivedNs, m_nBusyUntilNs) + busyUs * 1000;
  m_nBusyUntilNs = doneNs;
  // The delay holds back this reply alone; m_nBusyUntilNs leaves it out, so the next request can
  // be processed meanwhile.
  const uint64_t readyNs = doneNs + uint64_t{m_config.nDelayMs} * 1000000;
  // An empty reply makes pieceSize 0, but the inner loop then never starts, so it cannot spin.
  const size_t pieceSize = m_config.nSplit != 0 ? m_config.nSplit : length;
  for (int copy = 0; copy < copies; ++copy) {
    for (size_t pos = 0; pos < length; pos += pieceSize) {
      const size_t take = std::min(pieceSize, length - pos);
      // Never earlier than what is queued already: replies leave in order.
      uint64_t dueNs = std::max(readyNs, m_nTxFreeNs);
      dueNs += take * m_nByteNs;
      m_nTxFreeNs = dueNs;
      if (m_pending.empty() && dueNs <= nowNs) {
        // The usual case without modelled time: straight out, nothing stored.
        transport.Send(bytes + pos, take);
        ++m_nSent;
        continue;
      }
      m_pending.push_back(CPiece{dueNs, std::vector<uint8_t>(bytes + pos, bytes + pos + take)});
    }
  }
}

uint64_t CReplyQueue::Flush(CTransport& transport, uint64_t nowNs) {
  while (!m_pending.empty() && m_pending.front().nDueNs <= nowNs) {
    const CPiece& piece = m_pending.front();
    transport.Send(piece.bytes.data(), piece.bytes.size());
    ++m_nSent;
    m_pending.pop_front();
  }
  return m_pending.empty() ? 0 : m_pending.front().nDueNs;
}
