/* The host's side of the floor of a link: the exchanges of a recorded
 * `loader program` run, each request written and its reply read back with
 * plain blocking calls, one request outstanding at a time. Nothing is
 * parsed, timed or retried: the least any host can do per exchange. The
 * board's side is floor_board.
 *
 *   floor_host convert TRACE FRAMES   turns a `loader --trace` file into a frames file
 *   floor_host hid NODE FRAMES        over a hidraw node (65-byte reports, ID 0)
 *   floor_host serial TTY FRAMES      over a tty in raw mode
 *   floor_host udp 127.X.Y.Z:PORT FRAMES   over UDP, to a loopback address only
 *
 * Prints "floor: exchanges N ms T mismatches M" (M: replies whose bytes
 * differ from the recorded ones) and exits 0 when every exchange was made. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "floor_frames.h"

/* --- convert ---------------------------------------------------------------- */

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* The hex bytes behind " bytes " on a trace line; their number, -1 if none. */
static int trace_bytes(const char *line, uint8_t *out, int capacity) {
  const char *p = strstr(line, " bytes ");
  if (!p) return -1;
  p += 7;
  int n = 0;
  for (;;) {
    while (*p == ' ') ++p;
    int hi = hex_digit(p[0]), lo = hi < 0 ? -1 : hex_digit(p[1]);
    if (hi < 0 || lo < 0) break;
    if (n == capacity) return -1;
    out[n++] = (uint8_t)(hi << 4 | lo);
    p += 2;
  }
  return n;
}

static uint16_t crc16(const uint8_t *data, size_t length) {
  uint16_t crc = 0;
  while (length--) {
    crc ^= (uint16_t)(*data++ << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

/* SOH, the body and its CRC (low byte first) with 0x01/0x04/0x10 escaped by
 * 0x10, EOT: the reply as the board put it on the wire. */
static size_t reply_frame(const uint8_t *body, size_t length, uint8_t *out) {
  uint8_t with_crc[FLOOR_MAX_FRAME + 2];
  memcpy(with_crc, body, length);
  const uint16_t crc = crc16(body, length);
  with_crc[length] = (uint8_t)crc;
  with_crc[length + 1] = (uint8_t)(crc >> 8);
  size_t n = 0;
  out[n++] = 0x01;
  for (size_t i = 0; i < length + 2; ++i) {
    if (with_crc[i] == 0x01 || with_crc[i] == 0x04 || with_crc[i] == 0x10) out[n++] = 0x10;
    out[n++] = with_crc[i];
  }
  out[n++] = 0x04;
  return n;
}

static void put16(FILE *out, size_t value) {
  fputc((int)(value & 0xFF), out);
  fputc((int)(value >> 8 & 0xFF), out);
}

static int convert(const char *trace_path, const char *frames_path) {
  FILE *in = fopen(trace_path, "r");
  if (!in) floor_die("cannot read", trace_path);
  FILE *out = fopen(frames_path, "wb");
  if (!out) floor_die("cannot write", frames_path);
  fwrite("FLR1\0\0\0\0", 1, 8, out);
  static uint8_t request[FLOOR_MAX_FRAME], body[FLOOR_MAX_FRAME], reply[2 * FLOOR_MAX_FRAME + 8];
  int request_length = 0;
  uint32_t count = 0;
  char *line = NULL;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) > 0) {
    if (strstr(line, " > ") && strstr(line, " send 1/")) {
      /* A request; one that was never answered is dropped with the next. */
      request_length = trace_bytes(line, request, (int)sizeof request);
    } else if (strstr(line, " < ") && !strstr(line, " ignored ") && request_length > 0) {
      const int body_length = trace_bytes(line, body, FLOOR_MAX_FRAME - 2);
      if (body_length <= 0) continue;
      const size_t reply_length = reply_frame(body, (size_t)body_length, reply);
      if (reply_length > FLOOR_MAX_FRAME) continue;
      put16(out, (size_t)request_length);
      fwrite(request, 1, (size_t)request_length, out);
      put16(out, reply_length);
      fwrite(reply, 1, reply_length, out);
      ++count;
      request_length = 0;
    }
  }
  free(line);
  fclose(in);
  const uint8_t n[4] = {(uint8_t)count, (uint8_t)(count >> 8), (uint8_t)(count >> 16), (uint8_t)(count >> 24)};
  fseek(out, 4, SEEK_SET);
  fwrite(n, 1, 4, out);
  if (fclose(out) != 0) floor_die("cannot write", frames_path);
  printf("floor: %u exchanges from %s\n", count, trace_path);
  return count > 0 ? 0 : 1;
}

/* --- the links -------------------------------------------------------------- */

static int open_udp(const char *address) {
  char host[64];
  const char *colon = strrchr(address, ':');
  if (!colon || (size_t)(colon - address) >= sizeof host) floor_die("not HOST:PORT:", address);
  memcpy(host, address, (size_t)(colon - address));
  host[colon - address] = '\0';
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  errno = 0;
  /* Loopback only: nothing of the benchmarks leaves the machine. */
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1 || (ntohl(to.sin_addr.s_addr) >> 24) != 127)
    floor_die("not a loopback address:", address);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&to, sizeof to) != 0) floor_die("cannot reach", address);
  return fd;
}

enum link { HID, SERIAL, UDP };

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "convert") == 0) return convert(argv[2], argv[3]);
  if (argc != 4) {
    fprintf(stderr, "usage: floor_host convert TRACE FRAMES | hid NODE FRAMES | serial TTY FRAMES | udp 127.X.Y.Z:PORT FRAMES\n");
    return 2;
  }
  enum link link;
  if (strcmp(argv[1], "hid") == 0) {
    link = HID;
  } else if (strcmp(argv[1], "serial") == 0) {
    link = SERIAL;
  } else if (strcmp(argv[1], "udp") == 0) {
    link = UDP;
  } else {
    fprintf(stderr, "floor_host: unknown link '%s'\n", argv[1]);
    return 2;
  }
  struct floor_run run;
  floor_load(argv[3], &run);
  alarm(600); /* a lost frame must not hold the lab for good */
  int fd;
  if (link == UDP) {
    fd = open_udp(argv[2]);
  } else {
    fd = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) floor_die("cannot open", argv[2]);
    if (link == SERIAL) floor_raw_tty(fd, argv[2]);
  }
  const double start = floor_now_ms();
  uint32_t mismatches = 0;
  static uint8_t reply[FLOOR_MAX_FRAME + FLOOR_REPORT];
  for (uint32_t i = 0; i < run.count; ++i) {
    const struct floor_exchange *x = &run.exchanges[i];
    int failed = 0;
    if (link == HID) {
      for (size_t at = 0; at < x->request_length && !failed; at += FLOOR_REPORT) {
        uint8_t report[FLOOR_REPORT + 1];
        const size_t take = x->request_length - at < FLOOR_REPORT ? x->request_length - at : FLOOR_REPORT;
        memset(report, 0xFF, sizeof report);
        report[0] = 0;
        memcpy(report + 1, x->request + at, take);
        failed = write(fd, report, sizeof report) != (ssize_t)sizeof report;
      }
      for (size_t r = 0; r < floor_reports(x->reply_length) && !failed; ++r)
        failed = read(fd, reply + r * FLOOR_REPORT, FLOOR_REPORT) != FLOOR_REPORT;
    } else if (link == SERIAL) {
      failed = floor_write_all(fd, x->request, x->request_length) != 0 ||
               floor_read_all(fd, reply, x->reply_length) != 0;
    } else {
      failed = send(fd, x->request, x->request_length, 0) != (ssize_t)x->request_length ||
               recv(fd, reply, sizeof reply, 0) <= 0;
    }
    if (failed) {
      fprintf(stderr, "floor_host: exchange %u of %u failed: %s\n", i + 1, run.count, strerror(errno));
      return 1;
    }
    if (memcmp(reply, x->reply, x->reply_length) != 0) ++mismatches;
  }
  printf("floor: exchanges %u ms %.0f mismatches %u\n", run.count, floor_now_ms() - start, mismatches);
  return 0;
}
