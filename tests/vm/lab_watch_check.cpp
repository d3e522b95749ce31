// Runs inside the kernel lab, where the dialog itself cannot (no display):
// the engine driven the way the dialog drives it, against the real devices.
//
//   lab_watch_check removal FILE
//       Connects over USB HID, starts a full programming run of FILE and
//       waits for the removal notice of the device watch (the scenario
//       unbinds the gadget meanwhile). On the notice it does what the
//       dialog's handler does — IsOwnDevice, then the Disconnect of the
//       Connect button: StopWorker and CloseLink — and prints how long the
//       notice took after the run started and how long the disconnect took.
//   lab_watch_check disconnect usb|DEVICE HOLD_MS
//       Connects to a board that takes nothing (nobody reads the gadget),
//       lets the version request be sent for HOLD_MS, so that writes are
//       stuck in the kernel, then disconnects and prints how long that took.
//   lab_watch_check run COMMAND ARGS...
//       Runs COMMAND with SIGINT at its default action, as a terminal's
//       foreground job has it (a shell's background job ignores SIGINT), so
//       that the scenario's kill -INT is a real Ctrl-C.
//
// Output: "lab-watch: KEY VALUE" lines. Exit status 0 when the notice came and
// the disconnect returned within DISCONNECT_LIMIT_MS, 1 otherwise, 2 usage.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/notify.h"
#include "protocol/loader_engine.h"

namespace {

constexpr uint32_t HID_VENDOR_ID = 0x4D8;
constexpr uint32_t HID_PRODUCT_ID = 0x3C;
constexpr int BAUD_INDEX_115200 = 4;
constexpr long DISCONNECT_LIMIT_MS = 1000;
constexpr uint32_t NOTICE_WAIT_MS = 60000;

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/// The dialog's Disconnect: stop the worker, close the link.
long Disconnect(CLoaderEngine& engine, LinkType type) {
  const auto start = Clock::now();
  engine.StopWorker();
  if (engine.IsLinkOpen(type)) engine.CloseLink();
  const long ms = MsSince(start);
  std::printf("lab-watch: disconnect-ms %ld\n", ms);
  return ms;
}

bool Open(CLoaderEngine& engine, CQueueNotifyTarget& queue, const std::string& link) {
  const LinkType type = link == "usb" ? LINK_USB : LINK_SERIAL;
  engine.OpenLink(type, 0, BAUD_INDEX_115200, HID_VENDOR_ID, HID_PRODUCT_ID, 0, 0, &queue,
                  type == LINK_SERIAL ? link : std::string());
  if (!engine.IsLinkOpen(type)) {
    std::printf("lab-watch: could not open %s\n", link.c_str());
    return false;
  }
  engine.StartWorker(&queue);
  return true;
}

/// Waits for a notification with `message`, skipping others; false on timeout.
bool WaitFor(CQueueNotifyTarget& queue, uint32_t message, uint32_t waitMs, CNotification* out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (Clock::now() < deadline) {
    if (queue.Wait(out, 50) && out->nMessage == message) return true;
  }
  return false;
}

int Removal(const std::string& file) {
  CLoaderEngine engine;
  CQueueNotifyTarget queue;
  if (!engine.LoadHexFile(file) || !Open(engine, queue, "usb")) return 1;
  CNotification notification;
  engine.SendCommand(CMD_VERSION, 30, 200);
  if (!WaitFor(queue, WM_LOADER_RESPONSE, 10000, &notification)) {
    std::printf("lab-watch: no version reply\n");
    return 1;
  }
  // The dialog's full run starts with the erase; then the programming run.
  engine.SendCommand(CMD_ERASE, 3, 5000);
  if (!WaitFor(queue, WM_LOADER_RESPONSE, 15000, &notification)) return 1;
  engine.SendCommand(CMD_PROGRAM, 3, 500);
  std::printf("lab-watch: programming\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  if (!WaitFor(queue, WM_DEVICE_REMOVED, NOTICE_WAIT_MS, &notification)) {
    std::printf("lab-watch: no removal notice\n");
    return 1;
  }
  std::printf("lab-watch: removal-notice %s after-ms %ld\n", notification.strDevicePath.c_str(), MsSince(start));
  const bool own = engine.IsLinkOpen(LINK_USB) && engine.IsOwnDevice(LINK_USB, notification.strDevicePath.c_str());
  std::printf("lab-watch: own-device %d\n", own ? 1 : 0);
  if (!own) return 1;
  return Disconnect(engine, LINK_USB) <= DISCONNECT_LIMIT_MS ? 0 : 1;
}

int StuckDisconnect(const std::string& link, long holdMs) {
  CLoaderEngine engine;
  CQueueNotifyTarget queue;
  if (!Open(engine, queue, link)) return 1;
  engine.SendCommand(CMD_VERSION, 30, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  std::printf("lab-watch: frames-sent %u\n", engine.Statistics().nSends);
  return Disconnect(engine, link == "usb" ? LINK_USB : LINK_SERIAL) <= DISCONNECT_LIMIT_MS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "removal") == 0) return Removal(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "disconnect") == 0) return StuckDisconnect(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) {
    signal(SIGINT, SIG_DFL);
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
  }
  std::fprintf(stderr, "usage: lab_watch_check removal FILE | disconnect usb|DEVICE HOLD_MS | run COMMAND...\n");
  return 2;
}
