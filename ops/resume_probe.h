#pragma once
// Finding out how far an interrupted run got, with verify requests alone:
// which of the file's records the board's flash already holds, so that a
// run can go on behind them without an erase.
//
// The records are taken in the order a run sends them. A board that was cut
// off after the first k of them holds their data and erased flash (0xFF)
// elsewhere. Verifies over growing ranges from the image's start find the
// last record boundary up to which the flash agrees with that (a binary
// search); two more verifies over the rest of the range check that it reads
// erased, so that a CRC-16 coincidence passes only about once in 2^32. Every
// range starts and ends on a multiple of 4 inside the flash window.
//
// This is sound only for files whose imaged data records are in ascending
// address order and do not overlap: then the first k records never touch
// the flash behind the k-th one.
#include <cstdint>
#include <string>
#include <vector>

#include "image/hex_record.h"

/// One verify request: its range and the CRC-16 the flash must have there.
struct CVerifyRange {
  uint32_t nStart = 0;
  uint32_t nLength = 0;
  uint16_t nCrc = 0;
};

/// What the probe found.
enum class ResumeFinding {
  PROBING,       ///< verifies still to send
  HOLDS_ALL,     ///< every record the image covers is there, the rest reads erased
  RESUMABLE,     ///< the first HeldRecords() records are there, the rest reads erased
  FOREIGN,       ///< the flash holds something else: another image, a torn record, data behind
  BOOT_UNKNOWN,  ///< every imaged record is there, but boot-area records follow that no verify sees
};

class CResumeProbe {
 public:
  /// Takes the next record a run sends: count, address (high byte first),
  /// type, data, checksum, as the program request carries it.
  void AddRecord(const uint8_t* record);
  /// Why the records cannot be resumed ("its records overlap"); empty when
  /// they can.
  const std::string& Unsound() const { return m_strUnsound; }
  /// Records taken.
  uint32_t TotalRecords() const { return m_nRecords; }

  /// Starts the probe against the flash image `flash` (FLASH_IMAGE_SIZE
  /// bytes, index 0 at FLASH_IMAGE_BASE) whose verify range starts at `start`
  /// (a multiple of 4) and is `length` bytes long. Only for sound records.
  void Begin(const uint8_t* flash, uint32_t start, uint32_t length);
  /// The verify to send now; false once the finding is made.
  bool Next(CVerifyRange* range) const;
  /// The board's CRC over the range Next() gave.
  void Take(uint16_t boardCrc);

  ResumeFinding Finding() const { return m_finding; }
  /// Verifies sent so far.
  uint32_t Verifies() const { return m_nVerifies; }
  /// RESUMABLE: records (in sending order) the board holds; the run goes on
  /// with the record of this index. HOLDS_ALL: TotalRecords().
  uint32_t HeldRecords() const { return m_nHeld; }
  /// RESUMABLE: the index of the last extended-address record (02 or 04)
  /// before HeldRecords(), to be sent again first; -1 when there is none.
  int64_t BaseRecord() const;
  /// RESUMABLE: the records and data bytes the resumed run sends.
  uint32_t RecordsToSend() const { return m_nRecords - m_nHeld + (BaseRecord() >= 0 ? 1 : 0); }
  uint64_t DataBytesToSend() const { return m_nDataBytes - m_nHeldBytes; }

 private:
  /// A data record that places bytes in the image.
  struct CImaged {
    uint32_t nIndex;         ///< its place among the records
    uint32_t nEnd;           ///< the flash address behind its last byte
    uint64_t nBytesThrough;  ///< data bytes of the data records up to this one, itself included
  };
  /// The range of the search's step `k` (imaged records held): [start, down to 4 of its end).
  uint32_t BoundaryOf(uint32_t k) const;
  uint16_t ImageCrc(uint32_t from, uint32_t to, uint32_t erasedFrom) const;
  void Advance();
  void PlanRest();
  void Decide();

  // The records.
  CAddressBases m_bases;
  uint32_t m_nRecords = 0;
  uint64_t m_nDataBytes = 0;  ///< of every data record
  std::vector<CImaged> m_imaged;
  std::vector<uint32_t> m_baseRecords;  ///< indices of the 02 and 04 records
  int64_t m_nLastBootRecord = -1;       ///< index of the last data record in the boot area
  uint32_t m_nPreviousStart = 0;
  std::string m_strUnsound;

  // The probe.
  std::vector<uint8_t> m_image;  ///< the image over [m_nStart, m_nEnd)
  uint32_t m_nStart = 0;
  uint32_t m_nEnd = 0;
  uint32_t m_nLow = 0;               ///< imaged records known held
  uint32_t m_nHigh = 0;              ///< first count known not held (M + 1 before any)
  uint32_t m_nMid = 0;               ///< the count the verify out now asks about
  std::vector<CVerifyRange> m_rest;  ///< the verifies of the rest still to send
  bool m_bRestFailed = false;
  bool m_bInRest = false;
  CVerifyRange m_next;
  ResumeFinding m_finding = ResumeFinding::PROBING;
  uint32_t m_nVerifies = 0;
  uint32_t m_nHeld = 0;
  uint64_t m_nHeldBytes = 0;
};
