/* The exchanges of one recorded run, shared by the two floor programs
 * (floor_host, floor_board): each request frame as the loader put it on the
 * wire and the reply frame the board sent back, in order.
 *
 * The frames file holds "FLR1", the exchange count (4 bytes), then per
 * exchange: request length (2 bytes), request, reply length (2 bytes),
 * reply; lengths low byte first. */
#ifndef LOADER_BENCH_FLOOR_FRAMES_H
#define LOADER_BENCH_FLOOR_FRAMES_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define FLOOR_MAX_FRAME 1024
#define FLOOR_REPORT 64 /* data bytes of one HID report */

struct floor_exchange {
  const uint8_t *request;
  const uint8_t *reply;
  uint16_t request_length;
  uint16_t reply_length;
};

struct floor_run {
  uint8_t *bytes;
  struct floor_exchange *exchanges;
  uint32_t count;
};

static inline void floor_die(const char *what, const char *object) {
  fprintf(stderr, "floor: %s%s%s: %s\n", what, object ? " " : "", object ? object : "", errno ? strerror(errno) : "bad data");
  exit(1);
}

static inline uint16_t floor_get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Reads a frames file whole; exits with a message when it is not one. */
static inline void floor_load(const char *path, struct floor_run *run) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) floor_die("cannot read", path);
  run->bytes = malloc((size_t)st.st_size + 1);
  if (!run->bytes) floor_die("out of memory for", path);
  size_t done = 0;
  while (done < (size_t)st.st_size) {
    ssize_t n = read(fd, run->bytes + done, (size_t)st.st_size - done);
    if (n <= 0) floor_die("cannot read", path);
    done += (size_t)n;
  }
  close(fd);
  errno = 0;
  if (done < 8 || memcmp(run->bytes, "FLR1", 4) != 0) floor_die("not a frames file:", path);
  const uint8_t *p = run->bytes + 4;
  run->count = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  p += 4;
  run->exchanges = calloc(run->count ? run->count : 1, sizeof *run->exchanges);
  if (!run->exchanges) floor_die("out of memory for", path);
  const uint8_t *end = run->bytes + done;
  for (uint32_t i = 0; i < run->count; ++i) {
    struct floor_exchange *x = &run->exchanges[i];
    if (end - p < 2) floor_die("truncated:", path);
    x->request_length = floor_get16(p);
    x->request = p + 2;
    p += 2 + x->request_length;
    if (p > end || end - p < 2) floor_die("truncated:", path);
    x->reply_length = floor_get16(p);
    x->reply = p + 2;
    p += 2 + x->reply_length;
    if (p > end || x->request_length == 0 || x->reply_length == 0 || x->request_length > FLOOR_MAX_FRAME ||
        x->reply_length > FLOOR_MAX_FRAME)
      floor_die("bad exchange in", path);
  }
}

/* Moves exactly `length` bytes through the blocking `fd`: reads them into
 * `buffer` or writes them from it; -1 when the descriptor fails first. */
static inline int floor_move_all(int fd, uint8_t *buffer, size_t length, int writing) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = writing ? write(fd, buffer + done, length - done) : read(fd, buffer + done, length - done);
    if (n > 0) {
      done += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

static inline int floor_read_all(int fd, uint8_t *buffer, size_t length) { return floor_move_all(fd, buffer, length, 0); }

static inline int floor_write_all(int fd, const uint8_t *bytes, size_t length) {
  return floor_move_all(fd, (uint8_t *)bytes, length, 1);
}

/* Puts the tty at `fd` in raw mode, whole bytes as they come; exits when it
 * is no terminal. */
static inline void floor_raw_tty(int fd, const char *path) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) floor_die("not a terminal:", path);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) floor_die("cannot set raw mode on", path);
  tcflush(fd, TCIOFLUSH);
}

static inline size_t floor_reports(size_t length) { return (length + FLOOR_REPORT - 1) / FLOOR_REPORT; }

static inline double floor_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

#endif
