#pragma once
#include <cstdint>

/// Command codes: the first byte of every request and reply body.
enum : uint8_t {
  CMD_VERSION = 1,
  CMD_ERASE = 2,
  CMD_PROGRAM = 3,
  CMD_VERIFY = 4,
  CMD_RUN_APP = 5,
};

/// Which link the engine uses.
enum LinkType : int32_t {
  LINK_NONE = -1,  ///< before the first OpenLink
  LINK_USB = 0,
  LINK_SERIAL = 1,
  LINK_ETHERNET = 2,
};

/// HEX records carried by one program request at the most.
constexpr int RECORDS_PER_REQUEST = 11;
/// Characters ReadRecord may take for one record line.
constexpr int RECORD_READ_LIMIT = 995;
/// A run-application request is always sent once, with this interval.
constexpr uint16_t RUN_APP_RETRIES = 1;
constexpr uint16_t RUN_APP_TIMEOUT_MS = 10;

/// Payload bytes a reply with `code` must carry to count as one: the two
/// version bytes and the board's two CRC bytes. A shorter reply is no answer.
constexpr uint16_t ReplyPayloadNeeded(uint8_t code) { return code == CMD_VERSION || code == CMD_VERIFY ? 2 : 0; }
