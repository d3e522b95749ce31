#pragma once
#include <cstddef>
#include <cstdint>

#include "sim/flash_model.h"
#include "sim/request_reader.h"

/// How the board behaves; everything the command line can set about the
/// request handling itself (faults on the wire live in sim/faults.h).
struct CBoardConfig {
  uint8_t nVersionMajor = 2;
  uint8_t nVersionMinor = 0;
  int nReplyCode = -1;           ///< 0..255: every reply carries this code; -1: the request's
  bool bCorruptFlash = false;    ///< invert the byte at nCorruptAddress whenever a program request writes it
  uint32_t nCorruptAddress = 0;  ///< any window
  uint32_t nEraseMs = 0;         ///< time an erase takes
  uint32_t nWriteUsPerByte = 0;  ///< time per programmed data byte
};

/// Counters shown when the board stops.
struct CBoardStats {
  uint64_t nRequests[6] = {};  ///< by code 1..5; [0]: any other code
  uint64_t nFlashBytes = 0;    ///< data bytes programmed into the flash
  uint64_t nBootBytes = 0;     ///< data bytes aimed at the boot area, ignored
  uint64_t nStrayBytes = 0;    ///< data bytes aimed at no memory at all, ignored
  uint64_t nBadRecords = 0;    ///< records with a wrong checksum or cut short, ignored
  uint64_t nMalformed = 0;     ///< verify requests too short to use, not answered
};

/// What one request produced.
struct CBoardReply {
  uint8_t body[3] = {};
  size_t nLength = 0;            ///< body bytes; 0: no reply
  uint64_t nBusyUs = 0;          ///< modelled time the board spent on the request
  bool bRunApplication = false;  ///< the request asked to start the application
};

/// The bootloader's request handling, independent of any transport: bytes
/// from the link go in through Feed, one reply body comes out per request.
///
/// Requests and replies (code byte first):
///   1 version  -> 01 MAJOR MINOR
///   2 erase    -> 02             the whole flash back to 0xFF
///   3 program  -> 03             payload: raw HEX records, each count + 5 bytes
///   4 verify   -> 04 CRC_LO CRC_HI over [start, start + length) of the flash
///   5 run      -> 05             noted; the board stays in the bootloader
///   other code -> that code alone
/// Record addresses follow the HEX rules: type 02 sets a segment base
/// (value * 16), 04 a linear base (value << 16), 01 ends the file and clears
/// the base. The base lasts from one program request to the next (a run
/// splits the file into requests anywhere) and an erase clears it.
class CBoard {
 public:
  explicit CBoard(const CBoardConfig& config = {});

  /// Feeds received bytes; stops right behind a complete request, which
  /// HandleRequest then takes. Returns the bytes consumed.
  size_t Feed(const uint8_t* bytes, size_t count) { return m_reader.Feed(bytes, count); }
  bool HasRequest() const { return m_reader.IsComplete(); }
  /// The complete request's body and its length (0 when there is none).
  const uint8_t* RequestBody() const { return m_reader.Body(); }
  size_t RequestLength() const { return m_reader.BodyLength(); }
  /// Handles the request that Feed completed and releases it.
  void HandleRequest(CBoardReply& reply);

  /// Handles one request body directly, without framing.
  void Handle(const uint8_t* body, size_t length, CBoardReply& reply);

  CFlashModel& Flash() { return m_flash; }
  const CFlashModel& Flash() const { return m_flash; }
  const CBoardStats& Stats() const { return m_stats; }
  uint64_t BadCrcCount() const { return m_reader.BadCrcCount(); }
  uint64_t OverlongCount() const { return m_reader.OverlongCount(); }

 private:
  /// Programs the records of one request; returns the data bytes they carry.
  uint64_t ProgramRecords(const uint8_t* records, size_t length);

  CBoardConfig m_config;
  CRequestReader m_reader;
  CFlashModel m_flash;
  CBoardStats m_stats;
  uint32_t m_nAddressBase = 0;
};
