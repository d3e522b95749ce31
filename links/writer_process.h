#pragma once
#include <sys/types.h>

#include <cstdint>

/// Writes a device's output reports from a small process of its own.
///
/// A hidraw write is synchronous inside the kernel: usbhid waits up to 5 s
/// for the device to take each report, in an uninterruptible sleep that
/// neither O_NONBLOCK nor a signal cuts short. A thread stuck there would hold
/// the worker's schedule if it were the worker, and in any case holds up the
/// end of the whole process (Ctrl-C, closing the dialog) until the write
/// returns. So the writes happen in a child process that shares the open
/// device, and nothing of the loader's own process ever waits in the kernel.
///
/// The worker and the child share one page that holds the newest frame under
/// a sequence count: with one request outstanding at a time, an older frame
/// the child has not taken yet is a resend that the newer one replaces. The
/// worker copies a frame in and goes on; it makes a system call (an eventfd
/// write) only when the child sleeps. The child sleeps in poll, and between
/// a frame it wrote and that frame's reply it watches the device's input
/// too: when the reply arrives it wakes beside the worker and stays awake,
/// yielding the processor, for the half millisecond in which the worker
/// reads the reply and hands over the next frame. A healthy exchange thus
/// costs the worker no system call and no wake-up of a second task on its
/// way to the board. The child ends when the socket it shares with the loader
/// is closed (by Stop, or by the loader's exit), after the write it is in,
/// if any; it keeps no descriptor but the device, the socket and the eventfd.
///
/// Measured in the kernel lab (a 1 MiB run over hidraw): handing each frame
/// over a datagram socket to a sleeping child cost about 10 % of the run;
/// writing on the worker, which a stuck write would hold, is not an option.
class CWriterProcess {
 public:
  CWriterProcess() = default;
  ~CWriterProcess();  ///< Stop()
  CWriterProcess(const CWriterProcess&) = delete;
  CWriterProcess& operator=(const CWriterProcess&) = delete;

  /// Starts the child for `deviceFd`, which writes each frame as
  /// ceil(length / `reportDataSize`) reports of report ID 0 and
  /// `reportDataSize` bytes, padded with 0xFF; a report the device does not
  /// take within `writeWaitMs` (where it waits in poll) is skipped. False
  /// when the system refused the shared page, the descriptors or the process.
  bool Start(int deviceFd, int reportDataSize, int writeWaitMs);
  /// Hands one frame over without waiting; it replaces a frame the child has
  /// not taken yet. False when no child runs or the frame is too long.
  bool Queue(const uint8_t* frame, int length);
  /// Lets the child go; returns at once.
  void Stop();
  bool IsRunning() const { return m_pShared != nullptr; }

  /// Longest frame handed over.
  static constexpr int MAX_FRAME = 1024;

  struct Shared;  ///< the page shared with the child

 private:
  int m_nSocket = -1;  ///< closed, it tells the child that the loader has gone
  int m_nWake = -1;    ///< an eventfd that wakes a sleeping child
  Shared* m_pShared = nullptr;
};
