#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The board on a serial port: raw 8N1 at one of five rates, exclusive.
class CSerialLink {
 public:
  static constexpr int BAUD_RATE_COUNT = 5;
  /// 9600, 19200, 38400, 57600, 115200; entry i is the rate of baudIndex i.
  static const uint32_t BAUD_RATES[BAUD_RATE_COUNT];

  CSerialLink();   ///< fills the port table from the serial devices present
  ~CSerialLink();  ///< closes the port if open
  CSerialLink(const CSerialLink&) = delete;
  CSerialLink& operator=(const CSerialLink&) = delete;

  /// Opens port `portIndex` of the port table, or `devicePath` when it is not
  /// empty, at the rate of `baudIndex`. An open port is closed first. Shows
  /// "Not able to open com port!" or "Error in setting the COM port!" and
  /// returns false on failure, leaving the link closed.
  bool Open(int portIndex, int baudIndex, const std::string& devicePath = {});
  /// A descriptor whose readiness ends a Read wait early (Read then returns
  /// 0); -1 for none. Owned by the caller.
  void SetWakeFd(int fd) { m_nWakeFd = fd; }
  bool IsOpen() const;
  void Close();
  /// Writes the frame; false when not every byte went out within
  /// 500 ms + 1 ms per byte.
  bool Write(const uint8_t* data, int length);
  /// Whatever arrived, up to `capacity`, waiting at most 5 ms for the first byte.
  uint16_t Read(uint8_t* buffer, int capacity);
  /// Milliseconds that `bytes` take on the line at the open port's rate, after
  /// Write has handed them to the driver; 0 when closed.
  uint32_t WireTimeMs(size_t bytes) const;

  /// The serial devices found at construction, in a stable order.
  const std::vector<std::string>& PortNames() const { return m_portNames; }
  /// Looks the devices up again (the dialog's list is filled when it opens).
  void RefreshPortNames();
  /// Index of `baud` in BAUD_RATES, or -1.
  static int BaudIndexOf(uint32_t baud);

 private:
  int m_nWakeFd = -1;
  std::vector<std::string> m_portNames;
  int m_fd = -1;
  uint32_t m_nBaud = 0;  ///< rate of the open port
  uint32_t m_nLastReadCount = 0;
};

/// The serial devices present under `devRoot` whose sysfs entry shows a real
/// device behind them, plus the /dev/serial/by-id names, sorted.
std::vector<std::string> ListSerialPorts(const std::string& devRoot = "/dev",
                                         const std::string& sysRoot = "/sys/class/tty");
