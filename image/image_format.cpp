/*
 * Tells a firmware file's format from its first bytes and converts formats to and from their
 * names. DetectFileFormat reads the head of the file and hands it to DetectImageFormat, where the
 * first matching test decides. The file name counts only when the content matches nothing.
 */
#include "image/image_format.h"

#include <cstring>
#include <fstream>

#include "platform/file_path.h"

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool HasBinName(const std::string& path) {
  if (path.size() < 4) return false;
  const std::string tail = path.substr(path.size() - 4);
  // OR with 0x20 folds ASCII case: 'B' (0x42) becomes 'b' (0x62), so ".BIN" matches too.
  return tail[0] == '.' && (tail[1] | 0x20) == 'b' && (tail[2] | 0x20) == 'i' && (tail[3] | 0x20) == 'n';
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::HEX:
      return "hex";
    case ImageFormat::ELF:
      return "elf";
    case ImageFormat::SREC:
      return "srec";
    case ImageFormat::BIN:
      return "bin";
    case ImageFormat::AUTO:
      break;
  }
  return "auto";
}

bool ParseImageFormat(const std::string& text, ImageFormat* format) {
  // AUTO is left out of the candidates, so "auto" is refused; on failure *format keeps its value.
  for (const ImageFormat candidate : {ImageFormat::HEX, ImageFormat::ELF, ImageFormat::SREC, ImageFormat::BIN})
    if (text == ImageFormatName(candidate)) {
      *format = candidate;
      return true;
    }
  return false;
}

ImageFormat DetectImageFormat(const uint8_t* head, size_t length, const std::string& path) {
  if (length >= 4 && std::memcmp(head,
                                 "\x7F"
                                 "ELF",
                                 4) == 0)
    return ImageFormat::ELF;
  size_t at = 0;
  while (at < length && IsSpace(head[at])) ++at;
  // Fewer than IMAGE_DETECT_BYTES means the whole file was seen and is blank; a full blank head
  // says nothing about what follows, so the name decides.
  if (at == length && length < IMAGE_DETECT_BYTES) return ImageFormat::HEX;
  if (at == length) return HasBinName(path) ? ImageFormat::BIN : ImageFormat::AUTO;
  if (head[at] == ':') return ImageFormat::HEX;
  if (head[at] == 'S' && at + 1 < length && head[at + 1] >= '0' && head[at + 1] <= '9') return ImageFormat::SREC;
  return HasBinName(path) ? ImageFormat::BIN : ImageFormat::AUTO;
}

bool DetectFileFormat(const std::string& path, ImageFormat* format) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(PathFromUtf8(path), ignored)) return false;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  uint8_t head[IMAGE_DETECT_BYTES];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so it passes here and
  // gcount() gives its length.
  if (in.bad()) return false;
  *format = DetectImageFormat(head, static_cast<size_t>(in.gcount()), path);
  return true;
}
