#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

/// The file system path named by the UTF-8 text `path` (on Windows the
/// system's paths are UTF-16, and a narrow path would go through the ANSI
/// code page).
std::filesystem::path PathFromUtf8(const std::string& path);

/// fopen of the UTF-8 path `path`; nullptr with errno set when it fails.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);
