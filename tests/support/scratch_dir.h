#pragma once
// A temporary folder for one test's files, and reading a file back whole.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

/// A fresh folder in the system's temporary folder, for its owner only,
/// removed with everything in it. Each test gets its own, so tests running
/// side by side never share a file.
class CScratchDir {
 public:
  explicit CScratchDir(const char* prefix = "loader-test") {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_strPath.empty(); ++attempt) {
      char name[80];
      std::snprintf(name, sizeof name, "%s-%08x", prefix, static_cast<unsigned>(random()));
      const std::filesystem::path folder = base / name;
      // Made here or not at all: an existing folder is someone else's.
      if (!std::filesystem::create_directory(folder, error)) continue;
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
      m_folder = folder;
      const std::u8string text = folder.u8string();
      m_strPath.assign(text.begin(), text.end());
    }
  }
  ~CScratchDir() {
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }
  CScratchDir(const CScratchDir&) = delete;
  CScratchDir& operator=(const CScratchDir&) = delete;

  /// In UTF-8; empty when the folder could not be made.
  const std::string& Path() const { return m_strPath; }
  const std::filesystem::path& Folder() const { return m_folder; }
  std::string File(const std::string& name) const { return m_strPath + "/" + name; }

 private:
  std::filesystem::path m_folder;
  std::string m_strPath;
};

/// The bytes of the file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> ReadBinaryFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
