#pragma once
// Shaping the records a programming run sends, without changing what ends
// up in flash: re-blocking them into longer (or shorter) records, and
// leaving out the data that an erased flash holds already.
#include <cstdint>
#include <functional>
#include <vector>

#include "image/hex_record.h"

/// The longest record that re-blocking makes: eleven records of 40 data
/// bytes (45 bytes each, 496 body bytes) always fit one program request,
/// even when every byte has to be escaped.
constexpr int MAX_SHAPED_RECORD_DATA = 40;

/// How the records of a loaded file are sent. The defaults send them as the
/// file has them.
struct CRecordShape {
  /// Re-block the data records into records of up to this many data bytes
  /// (1..MAX_SHAPED_RECORD_DATA); 0 keeps each record as it is.
  int nMaxDataBytes = 0;
  /// Leave out data records whose bytes are all 0xFF: the erase leaves those
  /// bytes 0xFF already. A blank record is sent all the same when a record
  /// sent before it wrote one of its bytes, since it overwrites that data.
  bool bSkipBlank = false;

  bool IsIdentity() const { return nMaxDataBytes == 0 && !bSkipBlank; }
};

/// Takes the records of a file in file order, as decoded records (count,
/// address high and low, type, data, checksum), and hands on the records to
/// send in their place:
///  - data records that continue where the one before ended, with no other
///    record between them (so never across an extended-address record or a
///    gap), are joined and cut again into records of up to nMaxDataBytes at
///    the same addresses, with their checksums computed anew;
///  - with bSkipBlank, blank data records (as read, and as cut) are dropped;
///  - every other record (extended addresses, start addresses, end of file,
///    data records of no bytes) goes on unchanged, in its place;
///  - a cut piece that starts past the end of its record's 64 KiB (a record
///    that runs on across the boundary) is sent under an extended linear
///    address record of its own, and the file's bases are sent again before
///    the next record that needs them.
/// Every data byte thus goes to the same address in the same order relative
/// to the records that overlap it, so the flash image stays as it was.
class CRecordShaper {
 public:
  /// Receives one record to send; false stops the shaping (e.g. no room).
  using CSink = std::function<bool(const uint8_t* record)>;

  CRecordShaper(const CRecordShape& shape, CSink sink);

  /// Takes the next record of the file; `record` holds count + 5 bytes and
  /// its checksum is not looked at. False once the sink refused a record.
  bool Take(const uint8_t* record);
  /// Hands on what is still held back; false when the sink refused.
  bool Finish();

 private:
  /// Sends the held data as records of up to m_nMaxData bytes; with `all`
  /// also a last shorter one.
  bool Flush(bool all);
  /// Sends one data record of `count` bytes at `offset` from the file's
  /// bases (which may lie beyond 0xFFFF for a piece cut from a record that
  /// runs on into the next 64 KiB), unless it is blank and may be left out.
  bool Emit(uint32_t offset, const uint8_t* data, int count);
  /// Sends the file's last extended-address record again (or a zero linear
  /// address when it had none), after pieces were sent under bases of their own.
  bool SendFileBases();
  bool IsSkippableBlank(uint32_t address, const uint8_t* data, int count) const;
  void MarkWritten(uint32_t address, int count);

  CRecordShape m_shape;
  CSink m_sink;
  /// Bases of the records taken so far, for the addresses of blank records.
  CAddressBases m_bases;
  /// Data taken but not yet sent: it starts at m_nHeldOffset.
  std::vector<uint8_t> m_held;
  uint32_t m_nHeldOffset = 0;
  /// With bSkipBlank: one bit per byte of the flash window, set once a record
  /// sent wrote that byte.
  std::vector<uint64_t> m_written;
  /// The file's last extended-address record (type 02 or 04), as taken;
  /// empty while the file's bases are zero.
  std::vector<uint8_t> m_baseRecord;
  /// True while the board places data under m_nShiftedUpper << 16 instead
  /// of the file's bases.
  bool m_bShifted = false;
  uint32_t m_nShiftedUpper = 0;
  bool m_bFailed = false;
};
