#include "cli/production/image_snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "image/hex_image.h"
#include "platform/file_path.h"
#include "platform/private_copy.h"

namespace {
/// The private folders of runs: "loader-<process id>-<8 hex digits>".
constexpr const char* PRIVATE_FOLDER_PREFIX = "loader-";
}  // namespace

CImageSnapshot::~CImageSnapshot() { Remove(); }

void CImageSnapshot::Remove() {
  if (m_strFolder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(PathFromUtf8(m_strFolder), ignored);
  UnregisterPrivateCopy(m_nCopySlot);
  m_nCopySlot = -1;
  m_strFolder.clear();
  m_strCopy.clear();
}

bool CImageSnapshot::Take(const std::string& path, std::string* error) {
  Remove();
  m_bEnvironmentFault = false;
  m_strShown = path;
  // The file as it is now, checked as the loader checks it: a refusal names it.
  CHexImage probe;
  if (!probe.LoadHexFile(path)) {
    const std::string& reason = probe.LoadError();
    *error = reason.rfind("cannot ", 0) == 0 ? reason : path + ": " + reason;
    return false;
  }
  std::error_code failure;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(failure);
  if (failure) {
    const char* named = std::getenv("TMPDIR");
    *error = "no folder for temporary files" +
             (named != nullptr && *named != '\0' ? std::string(": TMPDIR names ") + named + ", which is not a folder"
                                                 : ": " + failure.message()) +
             "; make that folder, or set TMPDIR to one that exists";
    m_bEnvironmentFault = true;
    return false;
  }
  // What runs that were killed left behind: their owners are gone.
  RemoveStalePrivateFolders(temp.string(), PRIVATE_FOLDER_PREFIX);
  std::random_device random;
  std::filesystem::path folder;
  for (int attempt = 0; attempt < 100 && m_strFolder.empty(); ++attempt) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(random()));
    folder = temp / PrivateFolderName(PRIVATE_FOLDER_PREFIX, unique);
    if (std::filesystem::create_directory(folder, failure)) m_strFolder = folder.string();
  }
  if (m_strFolder.empty()) {
    *error = "cannot make a folder in " + temp.string() + ": " + failure.message() +
             "; check that it is writable, or set TMPDIR to a folder that is";
    m_bEnvironmentFault = true;
    return false;
  }
  // The copy is for this user only, from the moment it exists.
  MakeFolderPrivate(m_strFolder);
  const std::filesystem::path copy = folder / PathFromUtf8(path).filename();
  m_strCopy = copy.string();
  m_nCopySlot = RegisterPrivateCopy(m_strFolder, m_strCopy);
  if (!std::filesystem::copy_file(PathFromUtf8(path), copy, failure)) {
    *error = "cannot copy " + path + " to " + m_strCopy + ": " + failure.message();
    Remove();
    return false;
  }
  MakeFilePrivate(m_strCopy);
  // The copy is what the boards get: it is the one checked, and it may
  // differ from what the probe saw if the file changed in between.
  CHexImage image;
  if (!image.LoadHexFile(m_strCopy)) {
    const std::string reason = image.LoadError();
    *error = reason.rfind("cannot ", 0) == 0 ? reason : path + ": " + reason;
    Remove();
    return false;
  }
  uint32_t start = 0;
  uint32_t length = 0;
  image.BuildImage(&start, &length, &m_nCrc);
  m_nDataBytes = image.DataBytes();
  uint8_t record[HEX_LINE_BUFFER_SIZE];
  uint8_t lastType = 0xFF;
  image.Rewind();
  for (uint16_t n; (n = image.ReadRecord(record, HEX_LINE_BUFFER_SIZE)) != 0;)
    if (n >= 4) lastType = record[3];
  m_bEndRecord = lastType == 0x01;
  return true;
}
