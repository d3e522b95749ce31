#include "sim/board.h"

#include "protocol/commands.h"

namespace {

constexpr uint8_t RECORD_DATA = 0x00;
constexpr uint8_t RECORD_END_OF_FILE = 0x01;
constexpr uint8_t RECORD_SEGMENT_BASE = 0x02;
constexpr uint8_t RECORD_LINEAR_BASE = 0x04;
constexpr size_t RECORD_OVERHEAD = 5;  // count, address high, address low, type, checksum
constexpr size_t VERIFY_BODY_LENGTH = 11;

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

CBoard::CBoard(const CBoardConfig& config) : m_config(config) {}

void CBoard::HandleRequest(CBoardReply& reply) {
  Handle(m_reader.Body(), m_reader.BodyLength(), reply);
  m_reader.Next();
}

void CBoard::Handle(const uint8_t* body, size_t length, CBoardReply& reply) {
  reply = CBoardReply{};
  if (length == 0) return;
  const uint8_t code = body[0];
  ++m_stats.nRequests[code >= CMD_VERSION && code <= CMD_RUN_APP ? code : 0];
  reply.body[0] = code;
  reply.nLength = 1;
  switch (code) {
    case CMD_VERSION:
      reply.body[1] = m_config.nVersionMajor;
      reply.body[2] = m_config.nVersionMinor;
      reply.nLength = 3;
      break;
    case CMD_ERASE:
      m_flash.Erase();
      m_nAddressBase = 0;
      reply.nBusyUs = uint64_t{m_config.nEraseMs} * 1000;
      break;
    case CMD_PROGRAM:
      reply.nBusyUs = ProgramRecords(body + 1, length - 1) * m_config.nWriteUsPerByte;
      break;
    case CMD_VERIFY: {
      if (length < VERIFY_BODY_LENGTH) {
        // Without its range the request cannot be answered sensibly; a board
        // that stays quiet lets the host resend.
        ++m_stats.nMalformed;
        reply.nLength = 0;
        return;
      }
      // The host's CRC (bytes 9 and 10) is not compared here: the host does that.
      const uint16_t crc = m_flash.Crc(ReadLe32(body + 1), ReadLe32(body + 5));
      reply.body[1] = static_cast<uint8_t>(crc & 0xFF);
      reply.body[2] = static_cast<uint8_t>(crc >> 8);
      reply.nLength = 3;
      break;
    }
    case CMD_RUN_APP:
      reply.bRunApplication = true;
      break;
    default:
      break;
  }
  if (m_config.nReplyCode >= 0) reply.body[0] = static_cast<uint8_t>(m_config.nReplyCode);
}

uint64_t CBoard::ProgramRecords(const uint8_t* records, size_t length) {
  uint64_t dataBytes = 0;
  bool corruptTouched = false;
  size_t pos = 0;
  while (pos < length) {
    const uint8_t* record = records + pos;
    const size_t count = record[0];
    if (length - pos < count + RECORD_OVERHEAD) {
      // The rest of the payload is not a whole record; nothing sensible follows.
      ++m_stats.nBadRecords;
      break;
    }
    pos += count + RECORD_OVERHEAD;
    uint8_t sum = 0;
    for (size_t i = 0; i < count + RECORD_OVERHEAD; ++i) sum = static_cast<uint8_t>(sum + record[i]);
    if (sum != 0) {
      ++m_stats.nBadRecords;
      continue;
    }
    const uint8_t type = record[3];
    const uint32_t value = count >= 2 ? (uint32_t{record[4]} << 8 | record[5]) : 0;
    switch (type) {
      case RECORD_DATA: {
        const uint32_t address = m_nAddressBase + (uint32_t{record[1]} << 8 | record[2]);
        for (size_t i = 0; i < count; ++i) {
          const uint32_t target = address + static_cast<uint32_t>(i);
          switch (m_flash.Program(target, record[4 + i])) {
            case EAddressKind::FLASH:
              ++m_stats.nFlashBytes;
              break;
            case EAddressKind::BOOT:
              ++m_stats.nBootBytes;
              break;
            case EAddressKind::NOTHING:
              ++m_stats.nStrayBytes;
              break;
          }
          if (m_config.bCorruptFlash && (target & PHYSICAL_MASK) == (m_config.nCorruptAddress & PHYSICAL_MASK))
            corruptTouched = true;
        }
        dataBytes += count;
        break;
      }
      case RECORD_END_OF_FILE:
        m_nAddressBase = 0;
        break;
      case RECORD_SEGMENT_BASE:
        m_nAddressBase = value << 4;
        break;
      case RECORD_LINEAR_BASE:
        m_nAddressBase = value << 16;
        break;
      default:
        // Start addresses (03, 05) mean nothing to a bootloader that is told
        // separately when to run the application.
        break;
    }
  }
  // Flipped once the whole request is written, as if the cell had failed.
  if (corruptTouched) m_flash.Corrupt(m_config.nCorruptAddress);
  return dataBytes;
}
