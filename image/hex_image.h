#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "image/image_format.h"

constexpr uint32_t FLASH_IMAGE_BASE = 0x9D000000;
constexpr uint32_t FLASH_IMAGE_SIZE = 0x500000;  ///< 5 MiB: 0x9D000000 .. 0x9D4FFFFF
constexpr uint32_t HEX_SKIP_FROM = 0x9FC00000;   ///< boot area and above: sent, never placed
constexpr int HEX_LINE_BUFFER_SIZE = 1000;
constexpr int HEX_MAX_DATA_BYTES = 255;  ///< data bytes of the longest record
/// Characters of the longest record line: ':' and (5 + 255) digit pairs.
constexpr int HEX_MAX_RECORD_CHARS = 1 + 2 * (5 + HEX_MAX_DATA_BYTES);

class CHexStream;
struct CRecordShape;

/// The Intel HEX file of a programming run and the flash image built from it.
///
/// The file is read once and checked when it is loaded, and its records are
/// kept decoded; programming and verification both work on that copy, so
/// rewriting the file on disk during a run changes nothing until it is loaded
/// again. Data records at or above HEX_SKIP_FROM (the boot area, its
/// configuration words) are kept and sent like any other record, in file
/// order, but never placed: they stay out of the image, its range and its CRC.
class CHexImage {
 public:
  CHexImage();
  ~CHexImage();
  CHexImage(const CHexImage&) = delete;
  CHexImage& operator=(const CHexImage&) = delete;

  /// Asks for a file ("Hex File (*.hex)|*.hex|") and loads it. False when the
  /// user cancelled (the file loaded before stays in use, LoadError() is
  /// empty) or the file was refused.
  bool LoadHexFile();
  /// Loads `path`: reads it, checks every line, keeps its records. Files over
  /// 128 MiB are refused from their size, before anything is read. False when
  /// it cannot be read or is refused; LoadError() then says why and the file
  /// loaded before stays in use.
  bool LoadHexFile(const std::string& path);
  /// Why the last load failed, e.g. "line 12: checksum mismatch"; empty after
  /// a success and after a cancelled prompt.
  const std::string& LoadError() const { return m_strLoadError; }
  /// How the loads that follow read their file: its format (by default told
  /// from its content, image/image_format.h) and where a raw binary goes. An
  /// ELF, S-record or binary file becomes the records that the same file
  /// converted to Intel HEX would have (image/image_reader.h).
  void SetInput(const CImageInput& input) { m_input = input; }
  /// The format of the file loaded last; AUTO with none.
  ImageFormat Format() const { return m_format; }
  /// Whether the file of the last load, loaded or refused, looked whole: a
  /// HEX file that ends with an end-of-file record, S-records with their
  /// termination record, an ELF whose headers, offsets and sizes lie inside
  /// it. A binary has no mark of its end: it counts as whole.
  bool IsComplete() const { return m_bComplete; }

  /// Back to the first line; m_nLinesRead = 0. False when no file is loaded.
  bool Rewind();
  /// Writes the bytes of the next record (count, address, type, data,
  /// checksum, as its line spells them) to `dst` and returns their number; 0
  /// at the end of the file (and with no file). Every record is handed out
  /// once per run. At most (maxChars - 2) / 2 bytes are written;
  /// maxChars <= HEX_LINE_BUFFER_SIZE.
  uint16_t ReadRecord(uint8_t* dst, int maxChars);
  /// Steps back over the record that the last ReadRecord handed out, so the
  /// next ReadRecord returns it again (a request that had no room for it).
  void UnreadRecord();
  /// A place in the records, for reading ahead of ReadRecord without moving
  /// it (the next request, built while the current one is out).
  struct CReadMark {
    const void* pStream = nullptr;  ///< the records it belongs to; null with no file
    size_t nEntry = 0;
    uint32_t nIndex = 0;
    int32_t nRecords = 0;  ///< records read ahead since Mark()
  };
  /// Where ReadRecord stands now.
  CReadMark Mark() const;
  /// As ReadRecord, from `mark`, which alone moves: the file's place, the
  /// lines-read count and UnreadRecord's record stay as they are.
  uint16_t ReadAhead(CReadMark* mark, uint8_t* dst, int maxChars) const;
  /// Moves ReadRecord's place to `mark` and counts its records as read. False,
  /// with nothing moved, when the mark belongs to records since replaced (a
  /// file loaded or shaped after it was taken).
  bool Seek(const CReadMark& mark);
  /// Replaces the records that a run sends by the same data shaped as
  /// `shape` says (image/record_shaping.h): the flash image, its range and
  /// its CRC are always built from the file as loaded, never from the shaped
  /// records; shaping again starts from the file as loaded too. False, with the records as
  /// they were, when no file is loaded or the shaped records would not fit
  /// the store. Not during a run: the next one starts with Rewind.
  bool ShapeRecords(const CRecordShape& shape);
  /// Rebuilds the flash image from the whole file: the range start (rounded
  /// down to 4), its length and the CRC-16 of the range. With no file loaded:
  /// 0, 0, 0.
  void BuildImage(uint32_t* start, uint32_t* length, uint16_t* crc);

  bool IsLoaded() const;
  /// Data bytes of the records a run sends (what a progress display counts);
  /// 0 with no file.
  uint64_t DataBytes() const;
  const std::string& Path() const { return m_strPath; }
  /// The flash image last built: FLASH_IMAGE_SIZE bytes, index 0 = FLASH_IMAGE_BASE.
  static const uint8_t* FlashImage();

  /// Records handed out since the last Rewind (position of the progress bar).
  std::atomic<int32_t> m_nLinesRead{0};
  /// Records of the loaded file that a run sends (range of the progress bar).
  std::atomic<int32_t> m_nTotalLines{0};

 private:
  std::string m_strPath;
  std::unique_ptr<CHexStream> m_pFile;
  std::string m_strLoadError;
  CImageInput m_input;
  ImageFormat m_format = ImageFormat::AUTO;
  bool m_bComplete = false;
};
