/*
 * Turns the record of one board's run into one line of JSON and appends it to a file that stays
 * open as long as its CReportFile lives. Open has to succeed before Append can write: until then
 * the negative descriptor makes Append return false and leave the error text alone. Both turn
 * errno into a sentence for the user, so they set it to 0 before the call they judge.
 */
#include "cli/production/report_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/output/json_writer.h"
#include "platform/file_path.h"

namespace {

/// "2025-01-31T08:15:02.250Z": UTC to the millisecond.
std::string IsoTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::tm* utc = std::gmtime(&seconds);  // the main thread alone writes reports
  char text[40] = "1970-01-01T00:00:00";
  if (utc != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
  char full[48];
  // Whole seconds and the rest are printed apart, as strftime knows no milliseconds: 1738311302250
  // gives 08:15:02 and the rest 250, hence "08:15:02.250Z".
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

CReportFile::~CReportFile() { CloseFile(m_nFd); }

bool CReportFile::Open(const std::string& path, std::string* error) {
  errno = 0;
  m_nFd = OpenAppendUtf8(path);
  if (m_nFd < 0) {
    const int reason = errno != 0 ? errno : EACCES;
    if (reason == ENXIO)
      *error =
          "cannot write " + path + ": it is a FIFO that no one reads; start its reader first, or give a regular file";
    else
      *error = "cannot write " + path + ": " + std::strerror(reason) + "; give a file you may write";
    return false;
  }
  m_strPath = path;
  return true;
}

bool CReportFile::Append(const CBoardRunRecord& record, std::string* error) {
  if (m_nFd < 0) return false;
  const std::string line = ReportLine(record) + "\n";
  // The length to go back to after a short write. With 1000 bytes before and 40 written, the file
  // is cut only while it is exactly 1040 bytes long; a negative size here rules the cut out.
  const long long before = RegularFileSize(m_nFd);
  errno = 0;
  const long long written = WriteToFile(m_nFd, line.data(), line.size());
  if (written == static_cast<long long>(line.size())) return true;
  // A short write need not set errno, so it counts as a full disk unless errno says otherwise.
  const int reason = written < 0 ? (errno != 0 ? errno : EIO) : (errno != 0 ? errno : ENOSPC);
  // A piece of a line would make the file unreadable line by line, and the
  // next line would be glued onto it: cut it off, unless someone else has
  // appended behind it meanwhile.
  if (written > 0 && before >= 0 && RegularFileSize(m_nFd) == before + written) TruncateFileTo(m_nFd, before);
  *error = "cannot write " + m_strPath + ": " + std::strerror(reason) +
           "; the line of this board is not in the report (free some space, or give another --report FILE)";
  return false;
}
