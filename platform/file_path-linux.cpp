#include "platform/file_path.h"

#include <cstring>

std::filesystem::path PathFromUtf8(const std::string& path) { return std::filesystem::path(path); }

std::string FileReadErrorText(const std::string& /*path*/, int errnoValue) { return std::strerror(errnoValue); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
