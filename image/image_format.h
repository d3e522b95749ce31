#pragma once
// The firmware file formats a load reads, and how a file's format is told
// from its content.
#include <cstddef>
#include <cstdint>
#include <string>

/// The formats a load reads. AUTO: told from the content.
enum class ImageFormat : uint8_t { AUTO, HEX, ELF, SREC, BIN };

/// How a format is named on the command line and in output: "hex", "elf",
/// "srec", "bin"; "auto" for AUTO.
const char* ImageFormatName(ImageFormat format);
/// Parses one of the names above except "auto"; false for anything else.
bool ParseImageFormat(const std::string& text, ImageFormat* format);

/// How a file is to be read: its format, and where a raw binary goes.
struct CImageInput {
  ImageFormat format = ImageFormat::AUTO;
  /// A raw binary is placed at nAddress when bAddressGiven, else at the
  /// start of the flash window.
  bool bAddressGiven = false;
  uint32_t nAddress = 0;
};

/// Bytes of a file's beginning that DetectImageFormat looks at, at most.
constexpr size_t IMAGE_DETECT_BYTES = 512;

/// The format of a file named `path` that begins with `head` (its first
/// `length` bytes, up to IMAGE_DETECT_BYTES): ELF by its magic; Intel HEX
/// when the first line that is not blank begins with ':'; S-records when it
/// begins with S0 to S9; a raw binary only for a ".bin" name when the content
/// is none of these. A file that is empty or blank reads as HEX (whose
/// reader refuses it as having no data). AUTO when it is none of them.
ImageFormat DetectImageFormat(const uint8_t* head, size_t length, const std::string& path);

/// DetectImageFormat on the beginning of the file at `path` (UTF-8). False
/// when the file cannot be read; the load then says why.
bool DetectFileFormat(const std::string& path, ImageFormat* format);
