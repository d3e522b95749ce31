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

/// A file opened to append to, as a plain descriptor: each write goes to the
/// file at once, with nothing held back in a buffer that a later write
/// could push out behind a failed one.
/// Opens the UTF-8 path `path` to append to (creating it), not inherited by
/// children, and without waiting in the open: a FIFO that no one reads fails
/// at once with ENXIO. Writes wait as usual. -1 with errno set on failure.
int OpenAppendUtf8(const std::string& path);
/// write(2) of up to `size` bytes; the bytes written, or -1 with errno set.
long long WriteToFile(int fd, const void* data, size_t size);
/// The size of a regular file, or -1 for anything else (a FIFO, a terminal).
long long RegularFileSize(int fd);
/// Cuts the file back to `size` bytes; false with errno set.
bool TruncateFileTo(int fd, long long size);
void CloseFile(int fd);
