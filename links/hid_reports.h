#pragma once
// How a frame goes out as HID output reports, on every system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

/// The most data bytes of one report any link writes.
constexpr size_t MAX_HID_REPORT_DATA = 256;

/// Cuts `length` bytes into reports of `dataSize` data bytes behind report
/// ID 0 (the device uses unnumbered reports), the last padded with 0xFF,
/// and hands each whole report (`dataSize` + 1 bytes) to `write`. A report
/// that fails does not stop the rest; whether the last one was written.
/// Allocates nothing (the writer process calls it after fork).
template <typename WriteReport>
bool WriteAsReports(const uint8_t* data, size_t length, size_t dataSize, WriteReport&& write) {
  bool lastWritten = false;
  if (dataSize == 0 || dataSize > MAX_HID_REPORT_DATA) return false;
  for (size_t offset = 0; offset < length; offset += dataSize) {
    uint8_t report[MAX_HID_REPORT_DATA + 1];
    std::memset(report, 0xFF, dataSize + 1);
    report[0] = 0;
    std::memcpy(report + 1, data + offset, std::min(dataSize, length - offset));
    lastWritten = write(report, dataSize + 1);
  }
  return lastWritten;
}
