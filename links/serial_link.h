#pragma once
#include <chrono>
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
  /// Sends the frame without waiting: what the port takes now goes out at
  /// once, the rest while Read waits, until 500 ms + 1 ms per byte after the
  /// frame was given; what is left then is dropped. A frame given while an
  /// earlier one is partly out follows it (a newer one replaces it); otherwise
  /// it replaces a frame not yet begun. False when the port failed or a
  /// frame was dropped at its deadline (the other side has stopped reading).
  bool Write(const uint8_t* data, int length);
  /// Whatever arrived, up to `capacity`, waiting at most 5 ms for the first
  /// byte; meanwhile sends what the port takes of a frame still going out.
  uint16_t Read(uint8_t* buffer, int capacity);

  /// The serial devices found at construction, in a stable order.
  const std::vector<std::string>& PortNames() const { return m_portNames; }
  /// Looks the devices up again (the dialog's list is filled when it opens).
  void RefreshPortNames();
  /// Index of `baud` in BAUD_RATES, or -1.
  static int BaudIndexOf(uint32_t baud);

 private:
  int m_nWakeFd = -1;
  std::vector<std::string> m_portNames;
  /// Sends what the port takes of the frame going out, moving on to the one
  /// waiting behind it; false when a frame was dropped or the port failed.
  bool SendOutgoing();
  bool HasOutgoing() const { return m_nOutgoingSent < m_outgoing.size(); }
  /// Makes the waiting frame the one going out, or clears the queue.
  void StartNext();

  int m_fd = -1;
  uint32_t m_nLastReadCount = 0;
  std::vector<uint8_t> m_outgoing;  ///< the frame going out
  size_t m_nOutgoingSent = 0;
  std::chrono::steady_clock::time_point m_outgoingDeadline;
  std::vector<uint8_t> m_waiting;  ///< the frame behind it
  bool m_bHaveWaiting = false;
};

/// The serial devices present under `devRoot` whose sysfs entry shows a real
/// device behind them, plus the /dev/serial/by-id names, sorted.
std::vector<std::string> ListSerialPorts(const std::string& devRoot = "/dev",
                                         const std::string& sysRoot = "/sys/class/tty");
