#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wake_event.h"

/// The board on a serial port: raw 8N1 at one of five rates, exclusive.
class CSerialLink {
 public:
  static constexpr int BAUD_RATE_COUNT = 5;
  /// 9600, 19200, 38400, 57600, 115200; entry i is the rate of baudIndex i.
  static const uint32_t BAUD_RATES[BAUD_RATE_COUNT];

  CSerialLink();   ///< fills the port table (Linux: the serial devices present; Windows: COM1 to COM25)
  ~CSerialLink();  ///< closes the port if open
  CSerialLink(const CSerialLink&) = delete;
  CSerialLink& operator=(const CSerialLink&) = delete;

  /// Opens port `portIndex` of the port table, or `devicePath` when it is not
  /// empty (Linux: a device path; Windows: a port name, "COM17" or
  /// "\\.\COM17"), at the rate of `baudIndex`. An open port is closed first. Shows
  /// "Not able to open com port!" or "Error in setting the COM port!" and
  /// returns false on failure, leaving the link closed.
  bool Open(int portIndex, int baudIndex, const std::string& devicePath = {});
  /// A wake object whose signal ends a Read wait early (Read then returns
  /// 0); NO_WAKE_HANDLE for none. Owned by the caller.
  void SetWakeHandle(WakeHandle handle) { m_hWake = handle; }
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
  /// True when Write never waits: on Linux the port is non-blocking and what
  /// it does not take at once goes out from Read; on Windows Write waits for
  /// the driver.
  static bool WriteReturnsAtOnce();
  /// Milliseconds that `bytes` take on the line at the open port's rate, after
  /// Write has handed them to the driver (8N1: ten bit times a byte, to the
  /// nearest millisecond); 0 when closed.
  uint32_t WireTimeMs(size_t bytes) const {
    if (!IsOpen() || m_nBaud == 0) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 10 * 1000 + m_nBaud / 2) / m_nBaud);
  }

  /// The ports the dialog lists; entry i is port index i. Linux: the serial
  /// devices found at construction, in a stable order; Windows: COM1 to COM9.
  const std::vector<std::string>& PortNames() const { return m_portNames; }
  /// Looks the devices up again (the dialog's list is filled when it opens).
  void RefreshPortNames();
  /// Index of `baud` in BAUD_RATES, or -1.
  static int BaudIndexOf(uint32_t baud);

 private:
  WakeHandle m_hWake = NO_WAKE_HANDLE;
  std::vector<std::string> m_portNames;
  uint32_t m_nBaud = 0;  ///< rate of the open port
#ifdef _WIN32
  void* m_hPort = nullptr;       ///< HANDLE opened for overlapped I/O; null while closed
  void* m_hReadDone = nullptr;   ///< manual-reset event of the read's OVERLAPPED
  void* m_hWriteDone = nullptr;  ///< manual-reset event of the write's OVERLAPPED
#else
  /// Sends what the port takes of the frame going out, moving on to the one
  /// waiting behind it; false when a frame was dropped or the port failed.
  /// `fresh`: the frame going out was placed just now, with its deadline.
  bool SendOutgoing(bool fresh = false);
  bool HasOutgoing() const { return m_nOutgoingSent < m_outgoing.size(); }
  /// Makes the waiting frame the one going out, or clears the queue.
  void StartNext();

  int m_fd = -1;
  std::vector<uint8_t> m_outgoing;  ///< the frame going out
  size_t m_nOutgoingSent = 0;
  std::chrono::steady_clock::time_point m_outgoingDeadline;
  std::vector<uint8_t> m_waiting;  ///< the frame behind it
  bool m_bHaveWaiting = false;
#endif
  uint32_t m_nLastReadCount = 0;
};

/// The serial devices present under `devRoot` whose sysfs entry shows a real
/// device behind them, plus the /dev/serial/by-id names, sorted. Windows: the
/// ports of HARDWARE\DEVICEMAP\SERIALCOMM in number order (the roots are not used).
std::vector<std::string> ListSerialPorts(const std::string& devRoot = "/dev",
                                         const std::string& sysRoot = "/sys/class/tty");

/// A port name as users of this system write it, for help texts:
/// "/dev/ttyUSB0" on Linux, "COM5" on Windows.
const char* SerialPortExample();

/// True when a port of this name may appear later (an adapter plugged in),
/// so that waiting for it makes sense. Linux: any path; Windows: a port
/// name, not a path or "COM5:" (which never opens).
bool SerialPortCanAppear(const std::string& name);

/// A serial port as `loader list` shows it.
struct CSerialPortInfo {
  std::string strPath;     ///< what --serial takes: "/dev/ttyUSB0", "COM5"
  uint32_t nVendorId = 0;  ///< the USB adapter's IDs, 0 when not known
  uint32_t nProductId = 0;
  std::string strName;          ///< the adapter's name (its USB product string), empty when not known
  std::string strSerialNumber;  ///< the adapter's USB serial-number string, empty when not known
  std::string strStablePath;    ///< a name that survives replugging (/dev/serial/by-id/...), empty when none
};

/// The ports of ListSerialPorts, one entry per port, with what the system
/// tells of each adapter. Linux: a USB adapter's IDs and product and serial
/// strings from sysfs, and its /dev/serial/by-id name (a by-id name that
/// leads to no port of the list stays an entry of its own). Windows:
/// SetupAPI's hardware ID and friendly name (the roots are not used).
std::vector<CSerialPortInfo> DescribeSerialPorts(const std::string& devRoot = "/dev",
                                                 const std::string& sysRoot = "/sys/class/tty");
