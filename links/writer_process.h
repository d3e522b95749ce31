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
/// A chained frame takes the worker off the critical path altogether. With
/// its own reader of the device (a second open of the hidraw node: each
/// reader gets every input report), the child sees the board's reply when the
/// worker does. The worker may hand over, with the frame it just queued, the
/// frame that follows it and the exact reply that releases it (a program
/// request's acknowledgement); the child writes that frame the moment such a
/// reply arrives after the frame before it was written, and the worker learns
/// afterwards that it is out. A reply that differs in any byte releases
/// nothing, and the worker sends the next frame itself, as it does on links
/// without a reader.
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
  /// take within `writeWaitMs` (where it waits in poll) is skipped.
  /// `readerFd` (-1 for none) is the child's own reader of the device's
  /// input reports, for chained frames; it is closed here either way. False
  /// when the system refused the shared page, the descriptors or the process.
  bool Start(int deviceFd, int readerFd, int reportDataSize, int writeWaitMs);
  /// Hands one frame over without waiting; it replaces a frame the child has
  /// not taken yet. False when no child runs or the frame is too long.
  bool Queue(const uint8_t* frame, int length);
  /// Arms `frame` to be written by the child as soon as an input report
  /// that begins with the `replyLength` bytes of `reply` arrives after the
  /// frame queued (or chained) last was written. One chain at a time, from
  /// the thread that queues: false when the child has no reader, a chain is
  /// armed already, or a length is out of range.
  bool Chain(const uint8_t* frame, int length, const uint8_t* reply, int replyLength);
  /// Ends the chain armed last: true when its frame went out (or is going
  /// out now, past recall), false when it never will. The thread that queues.
  bool TakeChain();
  /// Makes an armed chain go nowhere unless it has gone already (any thread;
  /// TakeChain still tells which).
  void DisarmChain();
  /// Lets the child go; returns at once.
  void Stop();
  bool IsRunning() const { return m_pShared != nullptr; }

  /// Longest frame handed over.
  static constexpr int MAX_FRAME = 1024;
  /// Longest reply a chain waits for.
  static constexpr int MAX_REPLY = 64;

  struct Shared;  ///< the page shared with the child

 private:
  int m_nSocket = -1;  ///< closed, it tells the child that the loader has gone
  int m_nWake = -1;    ///< an eventfd that wakes a sleeping child
  Shared* m_pShared = nullptr;
  bool m_bHasReader = false;
  uint32_t m_nLastToken = 0;   ///< names the frame handed over last (queued or chained)
  uint32_t m_nChainToken = 1;  ///< the chained frame's name: odd, where queued frames' are even
};
