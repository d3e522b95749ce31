#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "links/writer_process.h"
#include "platform/wake_event.h"

class CNotifyTarget;
class CDeviceWatch;

constexpr int HID_REPORT_DATA_SIZE = 64;  ///< data bytes of one report
constexpr int HID_REPORT_SIZE = 65;       ///< report ID 0 followed by the data
constexpr int HID_READ_WAIT_MS = 100;     ///< longest wait for one input report
/// Longest wait for the device to take one report where the node waits in
/// poll (a pty-backed test node). A real hidraw node sends synchronously
/// inside write(), which usbhid bounds by its own 5 s USB timeout; those
/// writes run in the link's writer process (see CWriterProcess), so neither
/// bound ever holds the worker.
constexpr int HID_WRITE_WAIT_MS = 100;

/// The HID bus numbers of CHidDeviceInfo::nBus that the loader looks at.
constexpr uint32_t HID_BUS_UNKNOWN = 0;  ///< where the system does not tell the bus (Windows)
constexpr uint32_t HID_BUS_USB = 3;

/// One HID device: a hidraw node found under the sysfs root (Linux), or a
/// HID device interface (Windows).
struct CHidDeviceInfo {
  std::string strNodePath;  ///< e.g. "/dev/hidraw2", or the interface path "\\?\hid#vid_04d8&pid_003c#..."
  uint32_t nBus = HID_BUS_UNKNOWN;
  uint32_t nVendorId = 0;
  uint32_t nProductId = 0;
  std::string strName;          ///< HID_NAME of the uevent, may be empty
  std::string strSerialNumber;  ///< the device's serial-number string (HID_UNIQ of the uevent), may be empty

  /// A USB device, or one whose bus is not told, with these IDs.
  bool IsUsbDevice(uint32_t vendorId, uint32_t productId) const {
    return (nBus == HID_BUS_USB || nBus == HID_BUS_UNKNOWN) && nVendorId == vendorId && nProductId == productId;
  }
};

/// Every hidraw node under `sysfsRoot` (default /sys/class/hidraw), lowest
/// number first, with its node path under `devRoot`. Windows: every present
/// HID interface in SetupAPI's order (the roots are not used).
std::vector<CHidDeviceInfo> EnumerateHidDevices(const std::string& sysfsRoot, const std::string& devRoot);

#ifndef _WIN32
/// Opens the writer process's own reader of the hidraw node at a path (-1:
/// none). By default a second open, kept only when the node is hidraw;
/// tests set a stand-in, nullptr puts the default back.
using HidReaderOpener = int (*)(const std::string& nodePath);
void SetHidReaderOpener(HidReaderOpener opener);
#endif

/// The board as a USB HID device with 64-byte reports, found by vendor and product ID.
class CHidLink {
 public:
  CHidLink(std::string sysfsRoot = "/sys/class/hidraw", std::string devRoot = "/dev");
  ~CHidLink();
  CHidLink(const CHidLink&) = delete;
  CHidLink& operator=(const CHidLink&) = delete;

  /// Where devices are looked for (tests point these at a fake tree).
  void SetRoots(std::string sysfsRoot, std::string devRoot);
  const std::string& SysfsRoot() const { return m_strSysfsRoot; }
  const std::string& DevRoot() const { return m_strDevRoot; }
  /// Open considers only the device at `nodePath` (one of several boards
  /// with the same IDs); empty: any device with the IDs.
  void SetDeviceFilter(std::string nodePath) { m_strDeviceFilter = std::move(nodePath); }

  /// Opens the lowest-numbered USB hidraw node (Windows: the first HID
  /// interface SetupAPI lists) with these IDs, and the device filter's node
  /// alone when one is set, and watches it,
  /// posting WM_DEVICE_REMOVED to `notifyWindow` when it goes. Shows
  /// "USB Device with VID= 0x.. and PID= 0x.. is not found" and returns false
  /// when there is none.
  bool Open(uint32_t vendorId, uint32_t productId, CNotifyTarget* notifyWindow);
  /// A wake object whose signal ends a Read wait early (Read then returns
  /// 0); NO_WAKE_HANDLE for none. Owned by the caller.
  void SetWakeHandle(WakeHandle handle) { m_hWake = handle; }
  bool IsOpen() const;
  void Close();
  /// Sends the frame as ceil(length/64) reports, handing it to the writer
  /// process without waiting: nonzero when handed over, 0 when nothing will
  /// be written (closed, the device gone, the writer stuck with a full queue).
  int Write(const uint8_t* data, int length);
  /// True when Write only hands the frame to the writer process (it returns
  /// at once, whatever the device does).
  bool WritesHandedOff() const {
#ifdef _WIN32
    return false;
#else
    return m_writer.IsRunning();
#endif
  }
  /// Arms `frame` to be sent, without the worker, the moment an input report
  /// that begins with `reply` arrives after the frame written last (see
  /// CWriterProcess::Chain); false where the link cannot (no writer process
  /// with a reader of its own: Windows, a node that is not hidraw).
  bool Chain(const uint8_t* frame, int length, const uint8_t* reply, int replyLength);
  /// Ends the chain armed last: true when its frame went out.
  bool TakeChain();
  /// Makes an armed chain go nowhere unless it has gone (any thread).
  void DisarmChain();
  /// Shortens the next Read's wait to at most `ms` (0 to HID_READ_WAIT_MS),
  /// for a caller whose next timed step is due sooner; applies to one Read.
  void LimitNextReadWait(int ms) { m_nNextReadWaitMs = ms; }
  /// One input report: 64 (the report's data bytes at `buffer`) or 0 after
  /// 100 ms. `capacity` is not consulted: `buffer` holds at least 64 bytes.
  uint16_t Read(uint8_t* buffer, int capacity);
  /// True when `deviceName` equals, ignoring case, the node path found by the
  /// last successful Open.
  bool MatchesDevicePath(const char* deviceName) const;

 private:
  WakeHandle m_hWake = NO_WAKE_HANDLE;
  int m_nNextReadWaitMs = HID_READ_WAIT_MS;
  std::string m_strSysfsRoot;
  std::string m_strDevRoot;
  std::string m_strDeviceFilter;
  /// Writes one whole report, waiting at most HID_WRITE_WAIT_MS; true when written.
  bool WriteReport(const uint8_t* report);

#ifdef _WIN32
  /// One handle opened for overlapped I/O serves both directions, each with
  /// its own completion event (HANDLEs; null when not set).
  void* m_hDevice = nullptr;
  void* m_hReadDone = nullptr;
  void* m_hWriteDone = nullptr;
  bool m_bOpen = false;
#else
  /// One descriptor serves both directions: hidraw reads and writes whole
  /// reports independently, so no second handle is needed.
  int m_nFd = -1;
  bool m_bOpen = false;
  bool m_bGone = false;  ///< a read found the device gone (hang-up, EIO)
  CWriterProcess m_writer;
  /// Bytes of an input report that arrived in pieces (a pty-backed fake
  /// node); a real hidraw node always delivers whole reports.
  uint8_t m_pendingReport[HID_REPORT_DATA_SIZE] = {};
  int m_nPendingBytes = 0;
#endif
  std::unique_ptr<CDeviceWatch> m_pDeviceWatch;
};
