#include "links/serial_link.h"
#include "links/fd_wait.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/message_box.h"
#include "platform/tick.h"

const uint32_t CSerialLink::BAUD_RATES[BAUD_RATE_COUNT] = {9600, 19200, 38400, 57600, 115200};

namespace {
constexpr int SERIAL_READ_WAIT_MS = 5;
constexpr int SERIAL_WRITE_WAIT_BASE_MS = 500;
constexpr int SERIAL_WRITE_WAIT_PER_BYTE_MS = 1;
/// How long Close waits for a background close to take the descriptor.
constexpr int CLOSE_HANDOVER_WAIT_MS = 2000;
/// How long Close waits for the close of a port that reported nothing unsent.
constexpr int CLOSE_QUIET_WAIT_MS = 500;
const speed_t BAUD_SPEEDS[CSerialLink::BAUD_RATE_COUNT] = {B9600, B19200, B38400, B57600, B115200};
const char* const SERIAL_PREFIXES[] = {"ttyACM", "ttyUSB", "ttyS"};

using Clock = std::chrono::steady_clock;

/// The port this process holds exclusively, for the signal handler below.
std::atomic<int> g_nExclusiveFd{-1};

/// The exclusive flag belongs to the tty, not to the descriptor: a pty's tty
/// lives on while its master side is open, so a flag left behind would keep
/// every later unprivileged open out with EBUSY. Cleared before every close.
void CloseExclusive(int fd) {
  (void)ioctl(fd, TIOCNXCL);
  close(fd);
}

/// A signal that ends the process would otherwise leave the flag set: clear
/// it, then let the signal do what it would have done.
void ReleaseOnSignal(int signo) {
  const int fd = g_nExclusiveFd.load();
  if (fd >= 0) (void)ioctl(fd, TIOCNXCL);
  // The handler was reset on entry: this ends the process as before. Sent to
  // the process, not with raise(): glibc's raise blocks every signal around
  // its thread-directed send, so the kernel would end the process by this
  // thread's own exit, without the SIGKILL that its fast path gives every
  // thread. A close left to that thread would then wait out a USB serial
  // port's closing wait (30 s on cdc-acm with bytes the device has not taken).
  kill(getpid(), signo);
}

/// Installs ReleaseOnSignal for the signals that end a process, where their
/// action is still the default (a front end's own handler closes the link itself).
void InstallSignalRelease() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction current {};
      if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction release {};
      release.sa_handler = ReleaseOnSignal;
      release.sa_flags = SA_RESETHAND | SA_NODEFER;
      sigemptyset(&release.sa_mask);
      (void)sigaction(signo, &release, nullptr);
    }
  });
}

/// `detail`: what failed and what to do, for the command line's next line.
void ShowOpenFailed(const std::string& detail) {
  ShowMessageBox("Not able to open com port!", "", MessageIcon::None, detail);
}
void ShowSettingsFailed(const std::string& detail) {
  ShowMessageBox("Error in setting the COM port!", "", MessageIcon::None, detail);
}

/// "process 1234 (minicom)" for `pid`; empty when it is gone.
std::string DescribeProcess(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  if (!comm) return {};
  std::string name;
  comm >> name;
  return "process " + pid + (name.empty() ? "" : " (" + name + ")");
}

/// The process that holds the flock on the node `wanted`, as /proc/locks
/// lists it ("1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF": the pid, then
/// the file's device as hexadecimal major:minor and its inode); empty when
/// none is listed or the process is gone.
std::string LockHolderOf(const struct stat& wanted) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (makedev(major, minor) != wanted.st_dev || inode != wanted.st_ino) continue;
    if (pid == std::to_string(getpid())) return {};
    return DescribeProcess(pid);
  }
  return {};
}

/// The process, other than this one, that has `path` open: "process 1234
/// (minicom)", or empty when none can be seen (another user's processes are
/// hidden from an unprivileged one). The one that holds its lock comes
/// first: others may have it open too (a probe, a child that inherited it).
std::string HolderOf(const std::string& path) {
  struct stat wanted {};
  if (stat(path.c_str(), &wanted) != 0) return {};
  const std::string locker = LockHolderOf(wanted);
  if (!locker.empty()) return locker;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  std::string holder;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdFolder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdFolder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      struct stat open {};
      if (fd->d_name[0] == '.' || stat((fdFolder + "/" + fd->d_name).c_str(), &open) != 0) continue;
      if (open.st_rdev != wanted.st_rdev || !S_ISCHR(open.st_mode)) continue;
      holder = DescribeProcess(pid);
      break;
    }
    closedir(fds);
    if (!holder.empty()) break;
  }
  closedir(proc);
  return holder;
}

/// Why `path` could not be opened (`error` an errno value) and what to do.
std::string OpenDetail(const std::string& path, int error) {
  std::string detail = "cannot open " + path + ": " + std::strerror(error);
  struct stat info {};
  if ((error == EACCES || error == EPERM) && stat(path.c_str(), &info) == 0) {
    const group* owner = getgrgid(info.st_gid);
    const std::string name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    detail += "; it belongs to group '" + name + "': add yourself with 'sudo usermod -aG " + name +
              " $USER', then log in again";
  } else if (error == ENOENT) {
    detail += "; 'loader list' shows the serial ports present";
  } else if (error == EBUSY) {
    const std::string holder = HolderOf(path);
    detail += holder.empty() ? "; another program holds it" : "; held by " + holder;
  }
  return detail;
}

/// The prefix of `name` among SERIAL_PREFIXES and its number, e.g. "ttyUSB3"
/// gives 1 and 3; false for any other name.
bool ParseSerialName(const std::string& name, size_t* prefixIndex, unsigned long* number) {
  for (size_t i = 0; i < std::size(SERIAL_PREFIXES); ++i) {
    const std::string prefix = SERIAL_PREFIXES[i];
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    *prefixIndex = i;
    *number = std::strtoul(digits.c_str(), nullptr, 10);
    return true;
  }
  return false;
}

/// True when a device stands behind the tty in sysfs. The 8250 driver
/// registers ttyS0..ttyS31 on its "serial8250" platform device whether or not
/// a UART exists; real ports sit on pnp, pci or similar buses.
bool HasRealDevice(const std::string& sysRoot, const std::string& name) {
  const std::string device = sysRoot + "/" + name + "/device";
  struct stat info {};
  if (stat(device.c_str(), &info) != 0) return false;
  char target[256];
  const ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const std::string driver = target;
    if (driver.size() >= 10 && driver.compare(driver.size() - 10, 10, "serial8250") == 0) return false;
  }
  return true;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

/// Applies raw 8N1 at `speed` with the receiver on and modem lines ignored.
bool ConfigureLine(int fd, speed_t speed) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Reads never block in the driver: Read waits with poll.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
  // tcsetattr succeeds when any part was applied: check that the rate took.
  termios applied{};
  return tcgetattr(fd, &applied) == 0 && cfgetospeed(&applied) == speed && (applied.c_cflag & CSIZE) == CS8;
}

/// When a frame of `length` bytes that starts going out now must be out. Set
/// for every frame, on the way to the board: from the cheap clock.
Clock::time_point OutgoingDeadline(size_t length) {
  return CoarseSteadyNow() + std::chrono::milliseconds(SERIAL_WRITE_WAIT_BASE_MS +
                                                       SERIAL_WRITE_WAIT_PER_BYTE_MS * static_cast<int>(length));
}

/// True while `fd` is in this process's descriptor table. Asked of /proc
/// with lstat, which takes no reference to the open file: a reference held
/// by this thread (fcntl would take one) at the moment the closing thread
/// drops the table's could make this thread the file's last user, and the
/// driver's closing wait would then run here, up to 30 s, at the process's
/// end. Without /proc, false: the caller stops waiting.
bool InDescriptorTable(int fd) {
  struct stat entry {};
  return lstat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &entry) == 0;
}

/// How far CloseOnThread waits into the close it hands to a thread.
enum class CloseWait {
  /// Until the descriptor has left the table, for a port whose close may wait
  /// a long time for bytes the device does not take: that wait then happens
  /// in the closing thread, and the process can end at once (its end
  /// interrupts the closing thread's wait, whereas a port still open at exit
  /// would be waited for by the exit).
  LEFT_TABLE,
  /// Until close has returned (the flock is dropped by then).
  RETURNED,
};

/// Closes `fd` on a detached thread and waits up to `ms` for the stage
/// `wait` of that close. A driver that still finds bytes to wait for is left
/// to finish on that thread.
void CloseOnThread(int fd, CloseWait wait, int ms) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([fd, returned] {
      close(fd);
      returned->store(true);
    }).detach();
  } catch (const std::system_error&) {
    close(fd);
    return;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!returned->load() && (wait == CloseWait::RETURNED || InDescriptorTable(fd)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

/// Asks the driver not to hold short replies back (the FTDI driver's 16 ms
/// latency timer). Drivers without TIOCGSERIAL, a pty among them, are left as they are.
void RequestLowLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  (void)ioctl(fd, TIOCSSERIAL, &serial);
}
}  // namespace

std::vector<std::string> ListSerialPorts(const std::string& devRoot, const std::string& sysRoot) {
  struct CPort {
    size_t nPrefix;
    unsigned long nNumber;
    std::string strName;
  };
  std::vector<CPort> ports;
  for (const std::string& name : ListFolder(devRoot)) {
    CPort port{0, 0, name};
    if (ParseSerialName(name, &port.nPrefix, &port.nNumber) && HasRealDevice(sysRoot, name)) ports.push_back(port);
  }
  // Numeric order within each kind, so ttyUSB2 comes before ttyUSB10.
  std::sort(ports.begin(), ports.end(), [](const CPort& a, const CPort& b) {
    return a.nPrefix != b.nPrefix ? a.nPrefix < b.nPrefix : a.nNumber < b.nNumber;
  });
  std::vector<std::string> paths;
  for (const CPort& port : ports) paths.push_back(devRoot + "/" + port.strName);
  // The by-id names stay the same across replugging; they follow the kernel names.
  const std::string byId = devRoot + "/serial/by-id";
  std::vector<std::string> stable = ListFolder(byId);
  std::sort(stable.begin(), stable.end());
  for (const std::string& name : stable) paths.push_back(byId + "/" + name);
  return paths;
}

CSerialLink::CSerialLink() { RefreshPortNames(); }

CSerialLink::~CSerialLink() { Close(); }

void CSerialLink::RefreshPortNames() { m_portNames = ListSerialPorts(); }

int CSerialLink::BaudIndexOf(uint32_t baud) {
  for (int i = 0; i < BAUD_RATE_COUNT; ++i)
    if (BAUD_RATES[i] == baud) return i;
  return -1;
}

bool CSerialLink::Open(int portIndex, int baudIndex, const std::string& devicePath) {
  Close();
  std::string path = devicePath;
  if (path.empty()) {
    if (portIndex < 0 || portIndex >= static_cast<int>(m_portNames.size())) {
      ShowOpenFailed(m_portNames.empty() ? "no serial port is present; 'loader list' shows what is connected"
                                         : "no port of the list is chosen");
      return false;
    }
    path = m_portNames[static_cast<size_t>(portIndex)];
  }
  // O_NONBLOCK: the open must not wait for carrier, and Write needs it to
  // keep its time bound.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ShowOpenFailed(OpenDetail(path, errno));
    return false;
  }
  // Exclusive use: flock keeps out every cooperating opener, root included;
  // TIOCEXCL also keeps out programs that do not lock (except root).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    const std::string holder = HolderOf(path);
    ShowOpenFailed(path + " is in use by " + (holder.empty() ? "another program" : holder) +
                   "; close it there, or name another port");
    return false;
  }
  InstallSignalRelease();
  (void)ioctl(fd, TIOCEXCL);  // refused only by a non-terminal, which tcgetattr reports below
  const bool rateKnown = baudIndex >= 0 && baudIndex < BAUD_RATE_COUNT;
  if (!rateKnown || !ConfigureLine(fd, BAUD_SPEEDS[rateKnown ? baudIndex : 0])) {
    const int error = errno;
    CloseExclusive(fd);
    ShowSettingsFailed(!rateKnown ? "no baud rate of 9600, 19200, 38400, 57600 or 115200 is chosen"
                                  : "cannot set up " + path + " as a serial port: " + std::strerror(error));
    return false;
  }
  g_nExclusiveFd.store(fd);
  m_nBaud = BAUD_RATES[baudIndex];
  // RTS asserted; a pty has no modem lines and refuses this, which is harmless.
  const int rts = TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &rts);
  RequestLowLatency(fd);
  m_fd = fd;
  return true;
}

bool CSerialLink::IsOpen() const { return m_fd >= 0; }

void CSerialLink::Close() {
  if (m_fd < 0) return;
  m_outgoing.clear();
  m_nOutgoingSent = 0;
  m_bHaveWaiting = false;
  g_nExclusiveFd.store(-1);
  // Closing drops the flock. With bytes the device has not taken, a USB
  // serial driver waits in close for them (the port's closing wait, 30 s on
  // cdc-acm; tcflush does not help, and only root may shorten it), so such a
  // port is closed on a thread of its own.
  // A port that reported nothing unsent has still been seen waiting out its
  // closing wait (cdc-acm, a board that reads nothing): its close, too, runs
  // on a thread of its own, waited for only a short while.
  int unsent = 0;
  (void)ioctl(m_fd, TIOCNXCL);
  if (ioctl(m_fd, TIOCOUTQ, &unsent) == 0 && unsent > 0) {
    CloseOnThread(m_fd, CloseWait::LEFT_TABLE, CLOSE_HANDOVER_WAIT_MS);
  } else {
    CloseOnThread(m_fd, CloseWait::RETURNED, CLOSE_QUIET_WAIT_MS);
  }
  m_fd = -1;
}

bool CSerialLink::Write(const uint8_t* data, int length) {
  if (m_fd < 0 || length < 0) return false;
  // What is left of an expired frame goes before the new one is placed.
  bool ok = SendOutgoing();
  bool placed = false;  // the new frame goes out first, not after another
  const auto* bytes = data;
  if (m_nOutgoingSent > 0 && HasOutgoing()) {
    // Partly out: it is finished first, so the board never sees it cut.
    m_waiting.assign(bytes, bytes + length);
    m_bHaveWaiting = true;
  } else {
    m_outgoing.assign(bytes, bytes + length);
    m_nOutgoingSent = 0;
    m_outgoingDeadline = OutgoingDeadline(m_outgoing.size());
    m_bHaveWaiting = false;
    placed = true;
  }
  ok = SendOutgoing(placed) && ok;
  return ok;
}

void CSerialLink::StartNext() {
  m_nOutgoingSent = 0;
  if (!m_bHaveWaiting) {
    m_outgoing.clear();
    return;
  }
  m_outgoing.swap(m_waiting);
  m_bHaveWaiting = false;
  m_outgoingDeadline = OutgoingDeadline(m_outgoing.size());
}

bool CSerialLink::SendOutgoing(bool fresh) {
  bool ok = true;
  // A frame placed this moment (Write) is written before its deadline is
  // looked at: the clock is read only for a frame that had to wait for room.
  while (HasOutgoing()) {
    if (!fresh && Clock::now() > m_outgoingDeadline) {
      StartNext();  // the port has not taken it in time: the rest is lost
      ok = false;
      continue;
    }
    const ssize_t n = write(m_fd, m_outgoing.data() + m_nOutgoingSent, m_outgoing.size() - m_nOutgoingSent);
    fresh = false;
    if (n > 0) {
      m_nOutgoingSent += static_cast<size_t>(n);
      if (!HasOutgoing()) StartNext();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest when the port has room
    // EIO: the port is gone. Nothing queued can go out.
    m_bHaveWaiting = false;
    StartNext();
    return false;
  }
  return ok;
}

bool CSerialLink::WriteReturnsAtOnce() { return true; }

uint16_t CSerialLink::Read(uint8_t* buffer, int capacity) {
  m_nLastReadCount = 0;
  if (m_fd < 0 || capacity <= 0) return 0;
  // Looked at only when the first wait ends without input: the cheap clock.
  const auto deadline = CoarseSteadyNow() + std::chrono::milliseconds(SERIAL_READ_WAIT_MS);
  for (int firstWaitMs = SERIAL_READ_WAIT_MS;; firstWaitMs = -1) {
    const ReadWait wait = WaitForInput(m_fd, static_cast<int>(m_hWake), deadline, HasOutgoing(), firstWaitMs);
    if (wait == ReadWait::ROOM) {
      SendOutgoing();
      continue;
    }
    if (wait != ReadWait::READY) return 0;
    const ssize_t n = read(m_fd, buffer, static_cast<size_t>(std::min(capacity, 0xFFFF)));
    if (n > 0) {
      m_nLastReadCount = static_cast<uint32_t>(n);
      return static_cast<uint16_t>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Hang-up or error (an unplugged adapter, a closed pty master): poll
    // would report it at once on every pass, so sit out the read time
    // instead of letting the worker spin.
    WaitOutReadTime(static_cast<int>(m_hWake), deadline);
    return 0;
  }
}

namespace {
/// The first line of a sysfs attribute file, empty when there is none.
std::string ReadAttribute(const std::string& path) {
  std::string value;
  std::ifstream file(path);
  if (file) std::getline(file, value);
  return value;
}

/// Fills in what sysfs tells of the USB device behind tty `name`: its
/// "device" link leads into the USB interface (cdc-acm) or to the port below
/// it (usb-serial drivers), and the USB device is the first folder above
/// that has an idVendor file, e.g.
///   /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2      idVendor 0403, idProduct 6001, product, serial
///   /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0
void DescribeUsbAdapter(const std::string& sysRoot, const std::string& name, CSerialPortInfo* info) {
  char resolved[PATH_MAX];
  if (realpath((sysRoot + "/" + name + "/device").c_str(), resolved) == nullptr) return;
  std::string folder = resolved;
  for (int depth = 0; depth < 4 && folder.size() > 1; ++depth) {
    const std::string vendor = ReadAttribute(folder + "/idVendor");
    if (!vendor.empty()) {
      info->nVendorId = static_cast<uint32_t>(std::strtoul(vendor.c_str(), nullptr, 16));
      info->nProductId = static_cast<uint32_t>(std::strtoul(ReadAttribute(folder + "/idProduct").c_str(), nullptr, 16));
      info->strName = ReadAttribute(folder + "/product");
      info->strSerialNumber = ReadAttribute(folder + "/serial");
      return;
    }
    folder = folder.substr(0, folder.rfind('/'));
  }
}
}  // namespace

std::vector<CSerialPortInfo> DescribeSerialPorts(const std::string& devRoot, const std::string& sysRoot) {
  std::vector<CSerialPortInfo> ports;
  const std::string byIdFolder = devRoot + "/serial/by-id/";
  for (const std::string& path : ListSerialPorts(devRoot, sysRoot)) {
    if (path.rfind(byIdFolder, 0) == 0) {
      // A stable name goes with the port it leads to.
      char target[PATH_MAX];
      CSerialPortInfo* port = nullptr;
      if (realpath(path.c_str(), target) != nullptr) {
        for (CSerialPortInfo& known : ports) {
          char knownTarget[PATH_MAX];
          if (realpath(known.strPath.c_str(), knownTarget) != nullptr && std::strcmp(target, knownTarget) == 0)
            port = &known;
        }
      }
      if (port != nullptr && port->strStablePath.empty())
        port->strStablePath = path;
      else
        ports.push_back(CSerialPortInfo{path, 0, 0, "", "", ""});
      continue;
    }
    CSerialPortInfo info{path, 0, 0, "", "", ""};
    DescribeUsbAdapter(sysRoot, path.substr(path.rfind('/') + 1), &info);
    ports.push_back(std::move(info));
  }
  return ports;
}

const char* SerialPortExample() { return "/dev/ttyUSB0"; }

bool SerialPortCanAppear(const std::string& name) { return !name.empty(); }
