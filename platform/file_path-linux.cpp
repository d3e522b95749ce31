#include "platform/file_path.h"

std::filesystem::path PathFromUtf8(const std::string& path) { return std::filesystem::path(path); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
