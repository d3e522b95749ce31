/* A small freestanding MIPS32 firmware used as a test fixture for the loader:
 * reset code in the boot area, program code and initialised data in program
 * flash. It is never run; only the layout of its HEX files matters. */

typedef unsigned int u32;

extern u32 _data_load[], _data_start[], _data_end[], _bss_start[], _bss_end[];

static volatile u32* const port = (volatile u32*)0xBF886120u;

u32 table[64] = {
    0x01020304u, 0x05060708u, 0x090a0b0cu, 0x0d0e0f10u, 0x11121314u, 0x15161718u,
    0x191a1b1cu, 0x1d1e1f20u, 0x21222324u, 0x25262728u, 0x292a2b2cu, 0x2d2e2f30u,
};
u32 counter = 42;

/* A CRC-32 table in flash (read-only data behind the code). */
#define CRC1(c) (((c)&1u) ? 0xEDB88320u ^ ((c) >> 1) : (c) >> 1)
#define CRC8(c) CRC1(CRC1(CRC1(CRC1(CRC1(CRC1(CRC1(CRC1(c))))))))
#define T4(n) CRC8(n), CRC8(n + 1u), CRC8(n + 2u), CRC8(n + 3u)
#define T16(n) T4(n), T4(n + 4u), T4(n + 8u), T4(n + 12u)
#define T64(n) T16(n), T16(n + 16u), T16(n + 32u), T16(n + 48u)
const u32 crc_table[256] = {T64(0u), T64(64u), T64(128u), T64(192u)};

/* Initialised data copied to RAM at reset (stored in flash behind the code). */
u32 weights[256] = {T64(7u), T64(71u), T64(135u), T64(199u)};
const char banner[] = "fixture firmware: boot area at 0xBFC00000, program at 0x9D000000";
u32 scratch[16];

static u32 mix(u32 a, u32 b) {
  a ^= b << 7;
  a += (a >> 3) * 2654435761u;
  return a ^ (a >> 11);
}

static void copy_data(void) {
  u32* src = _data_load;
  for (u32* dst = _data_start; dst < _data_end;) *dst++ = *src++;
  for (u32* dst = _bss_start; dst < _bss_end;) *dst++ = 0;
}

static u32 checksum(const u32* p, u32 n) {
  u32 sum = 0;
  for (u32 i = 0; i < n; ++i) sum = mix(sum, p[i]);
  return sum;
}

static u32 crc32(const char* p) {
  u32 crc = 0xFFFFFFFFu;
  while (*p) crc = crc_table[(crc ^ (u32)*p++) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

static void blink(u32 pattern) {
  for (u32 i = 0; i < 32; ++i) {
    *port = (pattern >> i) & 1u;
    for (volatile u32 d = 0; d < 1000; ++d) {
    }
  }
}

void main_loop(void) {
  copy_data();
  for (u32 i = 0; i < 16; ++i) scratch[i] = mix(table[i], counter + i);
  for (;;) {
    u32 sum = checksum(table, 64) ^ checksum(scratch, 16);
    for (const char* c = banner; *c; ++c) sum = mix(sum, (u32)*c);
    sum ^= crc32(banner);
    for (u32 i = 0; i < 256; ++i) sum = mix(sum, weights[i] + crc_table[255u - i]);
    blink(sum);
    ++counter;
  }
}
