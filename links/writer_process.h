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
/// device: the worker hands it whole frames over a datagram socket and goes
/// on at once, and nothing of the loader's own process ever waits in the kernel.
///
/// The child waits in one receive call that also takes the frames queued
/// behind the first, and writes the newest: with one request outstanding at
/// a time, an older frame still queued is a resend that the newer one
/// replaces. A healthy exchange thus costs the worker one send and the child
/// one receive besides the writes themselves. The child ends when its socket
/// is closed (by Stop, or by the loader's exit), after the write it is in, if
/// any; it keeps no descriptor but the device and the socket.
///
/// Measured in the kernel lab against writing on the worker (which a stuck
/// write would hold) and against a child that spins for the next frame: the
/// hand-off to a second task costs a wake-up per exchange, which spinning
/// trades for a processor taken from the board and the kernel, and loses.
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
  /// when the system refused the socket or the process.
  bool Start(int deviceFd, int reportDataSize, int writeWaitMs);
  /// Hands one frame over without waiting; false when no child runs or the
  /// socket is full (the child is stuck: the frame is dropped).
  bool Queue(const uint8_t* frame, int length);
  /// Lets the child go; returns at once.
  void Stop();
  bool IsRunning() const { return m_nSocket >= 0; }

  /// Longest frame handed over.
  static constexpr int MAX_FRAME = 1024;

 private:
  int m_nSocket = -1;
};
