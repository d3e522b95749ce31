#include "cli/production/report_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/output/json_writer.h"
#include "platform/file_path.h"

namespace {
constexpr size_t REPORT_BUFFER_SIZE = 64 * 1024;

/// "2025-01-31T08:15:02.250Z": UTC to the millisecond.
std::string IsoTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::tm* utc = std::gmtime(&seconds);  // the main thread alone writes reports
  char text[40] = "1970-01-01T00:00:00";
  if (utc != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return full;
}
}  // namespace

std::string ReportLine(const CBoardRunRecord& record) {
  CJsonObject object;
  object.Add("time", IsoTime(record.start))
      .Add("command", record.szCommand)
      .Add("board", record.nBoard)
      .Add("link", record.link.Kind())
      .Add("device", record.link.Device())
      .Add("serial_number", record.link.strSerialNumber)
      .Add("file", record.strFile);
  if (record.bHasCrc) object.Add("crc", record.nCrc);
  object.Add("result", record.strOutcome)
      .Add("exit", record.nExit)
      .AddBool("verified", record.bVerified)
      .Add("message", record.strMessage)
      .Add("duration_ms", record.nDurationMs)
      .Add("step", record.strStep)
      .Add("detail", record.strDetail);
  return object.Text();
}

CReportFile::~CReportFile() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
}

bool CReportFile::Open(const std::string& path, std::string* error) {
  errno = 0;
  m_pFile = OpenFileUtf8(path, "ab");
  if (m_pFile == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno != 0 ? errno : EACCES);
    return false;
  }
  // Room for any line, so that each reaches the file in one write.
  std::setvbuf(m_pFile, nullptr, _IOFBF, REPORT_BUFFER_SIZE);
  m_strPath = path;
  return true;
}

bool CReportFile::Append(const CBoardRunRecord& record, std::string* error) {
  if (m_pFile == nullptr) return false;
  const std::string line = ReportLine(record) + "\n";
  // One buffered write of the whole line, then the flush: an append of a
  // line this short reaches the file in one piece.
  if (std::fwrite(line.data(), 1, line.size(), m_pFile) != line.size() || std::fflush(m_pFile) != 0) {
    *error = "cannot write " + m_strPath + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}
