#include "links/serial_link.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "links/win_overlapped.h"
#include "platform/message_box.h"
#include "platform/win32.h"

const uint32_t CSerialLink::BAUD_RATES[BAUD_RATE_COUNT] = {9600, 19200, 38400, 57600, 115200};

namespace {
/// "\\.\COM1" to "\\.\COM25": the port table; the device namespace lets
/// ports above COM9 open as well.
constexpr int PORT_TABLE_SIZE = 25;
/// The dialog lists COM1 to COM9.
constexpr int DIALOG_PORT_COUNT = 9;
constexpr DWORD SERIAL_READ_WAIT_MS = 5;
constexpr DWORD SERIAL_WRITE_WAIT_BASE_MS = 500;
constexpr DWORD SERIAL_WRITE_WAIT_PER_BYTE_MS = 1;
/// How long past the driver's own time-out a transfer may stay pending
/// before it is cancelled (a driver that does not keep its time-outs).
constexpr DWORD DRIVER_SLACK_MS = 100;
constexpr const wchar_t* DEVICE_NAMESPACE = L"\\\\.\\";
/// The setup class of COM and LPT ports, {4d36e978-e325-11ce-bfc1-08002be10318}.
constexpr GUID PORTS_CLASS_GUID = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

void ShowOpenFailed(const std::string& detail) {
  ShowMessageBox("Not able to open com port!", "", MessageIcon::None, detail);
}
void ShowSettingsFailed(const std::string& detail) {
  ShowMessageBox("Error in setting the COM port!", "", MessageIcon::None, detail);
}

/// The device name to open for what the user gave: "COM17" and "\\.\COM17"
/// both give "\\.\COM17". Empty for anything that is not a bare port name
/// (a path, a drive): the device namespace would open those too.
std::wstring DeviceNameOf(const std::string& given) {
  std::wstring name = WideFromUtf8(given);
  const std::wstring prefix = DEVICE_NAMESPACE;
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  if (name.empty()) return {};
  for (const wchar_t c : name)
    if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|')
      return {};
  return prefix + name;
}

/// The number in "COM17", or a large one for other names (sorted last).
unsigned long PortNumber(const std::wstring& name) {
  if (name.size() > 3 && _wcsnicmp(name.c_str(), L"COM", 3) == 0 && std::iswdigit(name[3]))
    return std::wcstoul(name.c_str() + 3, nullptr, 10);
  return 0xFFFFFFFFul;
}

/// A hex number that follows `key` ("VID_") in a hardware ID, or 0.
uint32_t HardwareIdField(const std::wstring& id, const wchar_t* key) {
  std::wstring upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  const size_t at = upper.find(key);
  if (at == std::wstring::npos) return 0;
  return static_cast<uint32_t>(std::wcstoul(upper.c_str() + at + std::wcslen(key), nullptr, 16));
}

std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                         sizeof buffer - sizeof(wchar_t), nullptr))
    return {};
  return buffer;  // the first string of a multi-string
}
}  // namespace

std::vector<std::string> ListSerialPorts(const std::string& /*devRoot*/, const std::string& /*sysRoot*/) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      wchar_t valueName[256];
      DWORD valueNameLength = static_cast<DWORD>(std::size(valueName));
      wchar_t data[256] = {};
      DWORD dataSize = sizeof data - sizeof(wchar_t);
      DWORD type = 0;
      const LONG result = RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &dataSize);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result == ERROR_SUCCESS && type == REG_SZ && data[0] != L'\0') names.emplace_back(data);
    }
    RegCloseKey(key);
  }
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    const unsigned long na = PortNumber(a);
    const unsigned long nb = PortNumber(b);
    return na != nb ? na < nb : a < b;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> ports;
  for (const std::wstring& name : names) ports.push_back(Utf8FromWide(name));
  return ports;
}

std::vector<CSerialPortInfo> DescribeSerialPorts(const std::string& /*devRoot*/, const std::string& /*sysRoot*/) {
  std::vector<CSerialPortInfo> ports;
  for (const std::string& path : ListSerialPorts()) ports.push_back(CSerialPortInfo{path, 0, 0, "", "", ""});
  // The adapters behind the ports: each device of the Ports class names its
  // port in its "PortName" value, e.g. a hardware ID "USB\VID_0403&PID_6001"
  // and a friendly name "USB Serial Port (COM5)".
  HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS_GUID, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t portName[64] = {};
    DWORD size = sizeof portName - sizeof(wchar_t);
    DWORD type = 0;
    const bool named =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &size) == ERROR_SUCCESS &&
        type == REG_SZ;
    RegCloseKey(key);
    if (!named) continue;
    const std::string port = Utf8FromWide(portName);
    for (CSerialPortInfo& info : ports) {
      if (_stricmp(info.strPath.c_str(), port.c_str()) != 0) continue;
      const std::wstring hardwareId = DeviceProperty(set, &device, SPDRP_HARDWAREID);
      info.nVendorId = HardwareIdField(hardwareId, L"VID_");
      info.nProductId = HardwareIdField(hardwareId, L"PID_");
      info.strName = Utf8FromWide(DeviceProperty(set, &device, SPDRP_FRIENDLYNAME));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return ports;
}

CSerialLink::CSerialLink() { RefreshPortNames(); }

CSerialLink::~CSerialLink() { Close(); }

void CSerialLink::RefreshPortNames() {
  // The dialog's list is fixed, whatever is present: an item's position is
  // its index in the port table.
  m_portNames.clear();
  for (int i = 0; i < DIALOG_PORT_COUNT; ++i) m_portNames.push_back("COM" + std::to_string(i + 1));
}

int CSerialLink::BaudIndexOf(uint32_t baud) {
  for (int i = 0; i < BAUD_RATE_COUNT; ++i)
    if (BAUD_RATES[i] == baud) return i;
  return -1;
}

namespace {

/// The device name of the port asked for, or empty after the message that
/// says why there is none.
std::wstring PortDevice(int portIndex, const std::string& devicePath) {
  if (!devicePath.empty()) {
    const std::wstring device = DeviceNameOf(devicePath);
    if (device.empty())
      ShowOpenFailed("'" + devicePath + "' is not a port name; name one such as " + SerialPortExample() +
                     " ('loader list' shows the serial ports present)");
    return device;
  }
  if (portIndex >= 0 && portIndex < PORT_TABLE_SIZE)
    return DEVICE_NAMESPACE + std::wstring(L"COM") + std::to_wstring(portIndex + 1);
  ShowOpenFailed("no port of the list is chosen");
  return {};
}

/// The port opened for this program alone, or nullptr after the message
/// that names `shown` and the cause.
HANDLE OpenPortHandle(const std::wstring& device, const std::string& shown) {
  // No sharing: a port another program holds is refused (access denied).
  // Overlapped, so that reads and writes wait within their bounds and a
  // wake-up (a new request, a stop) cuts a read short.
  const HANDLE port = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
      ShowOpenFailed(shown + " is in use by another program; close it there, or name another port");
    else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      ShowOpenFailed("cannot open " + shown + ": " + SystemErrorText(error) +
                     "; 'loader list' shows the serial ports present");
    else
      ShowOpenFailed("cannot open " + shown + ": " + SystemErrorText(error));
    return nullptr;
  }
  // A name in the device namespace may still be something other than a port.
  if (GetFileType(port) != FILE_TYPE_CHAR) {
    CloseHandle(port);
    ShowOpenFailed(shown + " is not a serial port; 'loader list' shows the serial ports present");
    return nullptr;
  }
  return port;
}

/// Sets the port to raw 8N1 bytes at the rate; false after the message.
bool ConfigurePort(HANDLE port, int baudIndex, const std::string& shown) {
  // Reads take only what is queued (see Read); should one wait, it returns
  // as soon as any byte is there, or after 5 ms with nothing. Writes end at
  // the latest 500 ms + 1 ms per byte after they began.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = SERIAL_READ_WAIT_MS;
  timeouts.WriteTotalTimeoutMultiplier = SERIAL_WRITE_WAIT_PER_BYTE_MS;
  timeouts.WriteTotalTimeoutConstant = SERIAL_WRITE_WAIT_BASE_MS;
  (void)SetCommTimeouts(port, &timeouts);
  // Read waits for the first byte of a reply on this event.
  (void)SetCommMask(port, EV_RXCHAR);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  (void)GetCommState(port, &dcb);
  const bool rateKnown = baudIndex >= 0 && baudIndex < CSerialLink::BAUD_RATE_COUNT;
  dcb.BaudRate = rateKnown ? CSerialLink::BAUD_RATES[baudIndex] : 0;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // Raw bytes, as on Linux: frames carry any byte value, so no software
  // flow control, no hardware handshake left over from another program, and
  // no error that stops all traffic until it is cleared.
  dcb.fBinary = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fNull = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fAbortOnError = FALSE;
  if (rateKnown && SetCommState(port, &dcb)) return true;
  const DWORD error = GetLastError();
  ShowSettingsFailed(!rateKnown ? "no baud rate of 9600, 19200, 38400, 57600 or 115200 is chosen"
                                : "cannot set up " + shown + " as a serial port: " + SystemErrorText(error));
  return false;
}

}  // namespace

bool CSerialLink::Open(int portIndex, int baudIndex, const std::string& devicePath) {
  Close();
  const std::wstring device = PortDevice(portIndex, devicePath);
  if (device.empty()) return false;
  const std::string shown = Utf8FromWide(device.substr(std::wcslen(DEVICE_NAMESPACE)));
  const HANDLE port = OpenPortHandle(device, shown);
  if (port == nullptr) return false;
  if (!ConfigurePort(port, baudIndex, shown)) {
    CloseHandle(port);
    return false;
  }
  m_hReadDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hWriteDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hPort = port;
  m_nBaud = BAUD_RATES[baudIndex];
  if (m_hReadDone == nullptr || m_hWriteDone == nullptr) {
    const DWORD error = GetLastError();
    Close();
    ShowOpenFailed("cannot wait on " + shown + ": " + SystemErrorText(error));
    return false;
  }
  return true;
}

bool CSerialLink::IsOpen() const { return m_hPort != nullptr; }

void CSerialLink::Close() {
  if (m_hPort != nullptr) CloseHandle(m_hPort);
  if (m_hReadDone != nullptr) CloseHandle(m_hReadDone);
  if (m_hWriteDone != nullptr) CloseHandle(m_hWriteDone);
  m_hPort = m_hReadDone = m_hWriteDone = nullptr;
}

bool CSerialLink::WriteReturnsAtOnce() { return false; }

bool CSerialLink::Write(const uint8_t* data, int length) {
  if (m_hPort == nullptr || length < 0) return false;
  if (length == 0) return true;
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_hWriteDone;
  const DWORD bound = SERIAL_WRITE_WAIT_BASE_MS + SERIAL_WRITE_WAIT_PER_BYTE_MS * static_cast<DWORD>(length);
  const BOOL started = WriteFile(m_hPort, data, static_cast<DWORD>(length), nullptr, &overlapped);
  DWORD written = 0;
  const IoEnd end = FinishTransfer(m_hPort, &overlapped, started, NO_WAKE_HANDLE, bound + DRIVER_SLACK_MS, &written);
  return end == IoEnd::DONE && written == static_cast<DWORD>(length);
}

namespace {

/// Bytes in the driver's input queue; -1 when the port fails (an adapter
/// that has gone).
long QueuedBytes(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(port, &errors, &status)) return -1;
  return static_cast<long>(status.cbInQue);
}

/// Waits until a byte arrives (EV_RXCHAR), `wake` is signalled, or the read
/// time passes, whichever comes first.
void WaitForInput(HANDLE port, HANDLE done, WakeHandle wake) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  DWORD events = 0;
  const BOOL started = WaitCommEvent(port, &events, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    // A driver that cannot wait for a character: the read time still bounds
    // the wait, and the queue is looked at after it.
    WaitOutReadTime(wake, SERIAL_READ_WAIT_MS);
    return;
  }
  DWORD ignored = 0;
  (void)FinishTransfer(port, &overlapped, started, wake, SERIAL_READ_WAIT_MS, &ignored);
}

}  // namespace

uint16_t CSerialLink::Read(uint8_t* buffer, int capacity) {
  m_nLastReadCount = 0;
  if (m_hPort == nullptr || capacity <= 0) return 0;
  // Only what the driver holds is read, so the read completes at once: a
  // reply that has arrived is taken without waiting out a time-out (which
  // a driver may not keep) or a cancel.
  long queued = QueuedBytes(m_hPort);
  if (queued == 0) {
    WaitForInput(m_hPort, m_hReadDone, m_hWake);
    queued = QueuedBytes(m_hPort);
  }
  if (queued < 0) {
    // A port that has gone fails at once on every pass: sit out the read
    // time instead of letting the worker spin.
    WaitOutReadTime(m_hWake, SERIAL_READ_WAIT_MS);
    return 0;
  }
  if (queued == 0) return 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_hReadDone;
  const DWORD wanted = static_cast<DWORD>(std::min<long>(std::min(capacity, 0xFFFF), queued));
  const BOOL started = ReadFile(m_hPort, buffer, wanted, nullptr, &overlapped);
  DWORD got = 0;
  const IoEnd end = FinishTransfer(m_hPort, &overlapped, started, m_hWake, SERIAL_READ_WAIT_MS + DRIVER_SLACK_MS, &got);
  if (end == IoEnd::FAILED && got == 0) {
    WaitOutReadTime(m_hWake, SERIAL_READ_WAIT_MS);
    return 0;
  }
  // Bytes that came with a read cut short are real input: keep them.
  m_nLastReadCount = std::min<DWORD>(got, wanted);
  return static_cast<uint16_t>(m_nLastReadCount);
}

const char* SerialPortExample() { return "COM5"; }

bool SerialPortCanAppear(const std::string& name) { return !DeviceNameOf(name).empty(); }
