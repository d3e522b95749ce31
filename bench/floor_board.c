/* The board's side of the floor of a link (see floor_host): takes each
 * recorded request whole and answers with the recorded reply, with plain
 * blocking calls, then ends.
 *
 *   floor_board hidg NODE FRAMES    on a HID gadget node (/dev/hidgN: 64-byte reports)
 *   floor_board tty TTY FRAMES      on a tty in raw mode (/dev/ttyGS0)
 *   floor_board udp FRAMES          on a UDP port of 127.0.0.1 it picks
 *
 * Prints "ready NODE" (udp: "udp 127.0.0.1:PORT") once it listens, and at the
 * end "floor-board: exchanges N mismatches M" (M: requests whose bytes differ
 * from the recorded ones). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "floor_frames.h"

enum link { HIDG, TTY, UDP };

int main(int argc, char **argv) {
  enum link link;
  if (argc == 4 && strcmp(argv[1], "hidg") == 0) {
    link = HIDG;
  } else if (argc == 4 && strcmp(argv[1], "tty") == 0) {
    link = TTY;
  } else if (argc == 3 && strcmp(argv[1], "udp") == 0) {
    link = UDP;
  } else {
    fprintf(stderr, "usage: floor_board hidg NODE FRAMES | tty TTY FRAMES | udp FRAMES\n");
    return 2;
  }
  struct floor_run run;
  floor_load(argv[argc - 1], &run);
  alarm(600);
  int fd;
  struct sockaddr_in peer;
  socklen_t peer_length = sizeof peer;
  if (link == UDP) {
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof at;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(fd, (struct sockaddr *)&at, &length) != 0)
      floor_die("cannot bind", "127.0.0.1");
    printf("udp 127.0.0.1:%u\n", ntohs(at.sin_port));
  } else {
    fd = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) floor_die("cannot open", argv[2]);
    if (link == TTY) floor_raw_tty(fd, argv[2]);
    printf("ready %s\n", argv[2]);
  }
  fflush(stdout);
  uint32_t mismatches = 0;
  static uint8_t request[FLOOR_MAX_FRAME + FLOOR_REPORT];
  for (uint32_t i = 0; i < run.count; ++i) {
    const struct floor_exchange *x = &run.exchanges[i];
    int failed = 0;
    if (link == HIDG) {
      /* f_hid hands over one report per read. */
      for (size_t r = 0; r < floor_reports(x->request_length) && !failed; ++r)
        failed = read(fd, request + r * FLOOR_REPORT, FLOOR_REPORT) != FLOOR_REPORT;
      for (size_t at = 0; at < x->reply_length && !failed; at += FLOOR_REPORT) {
        uint8_t report[FLOOR_REPORT];
        const size_t take = x->reply_length - at < FLOOR_REPORT ? x->reply_length - at : FLOOR_REPORT;
        memset(report, 0xFF, sizeof report);
        memcpy(report, x->reply + at, take);
        failed = write(fd, report, sizeof report) != (ssize_t)sizeof report;
      }
    } else if (link == TTY) {
      failed = floor_read_all(fd, request, x->request_length) != 0 || floor_write_all(fd, x->reply, x->reply_length) != 0;
    } else {
      peer_length = sizeof peer;
      failed = recvfrom(fd, request, sizeof request, 0, (struct sockaddr *)&peer, &peer_length) <= 0 ||
               sendto(fd, x->reply, x->reply_length, 0, (struct sockaddr *)&peer, peer_length) != (ssize_t)x->reply_length;
    }
    if (failed) {
      fprintf(stderr, "floor_board: exchange %u of %u failed: %s\n", i + 1, run.count, strerror(errno));
      return 1;
    }
    if (memcmp(request, x->request, x->request_length) != 0) ++mismatches;
  }
  fprintf(stderr, "floor-board: exchanges %u mismatches %u\n", run.count, mismatches);
  return 0;
}
