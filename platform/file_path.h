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

/// Why `path` cannot be opened for reading, after an open that failed with
/// `errnoValue`, in the system's own words: Linux strerror's ("No such file
/// or directory"); Windows the text of the system's error code, from opening
/// it again ("The system cannot find the file specified").
std::string FileReadErrorText(const std::string& path, int errnoValue);
