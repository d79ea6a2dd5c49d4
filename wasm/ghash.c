// GHASH (the hash of AES-GCM) for wasm32, built with no C library.
//
// The multiplication by H is linear, so Y * H is the XOR, over the 16 bytes of
// Y, of (that byte at its position) * H. Those products are tabled once per
// key: 16 positions x 256 byte values x 16 bytes = 64 KiB, after which a block
// costs 16 table reads and XORs, with no shifts and no reduction.
//
// Blocks are kept as two 64-bit words read little-endian from memory, so table
// entries, data and state are XORed in memory order without byte swaps; only
// the table setup works in the field's own bit order.
//
// The page script places its data in memory from ghash_heap_base() on, growing
// the memory as it needs.
//
// Timing: the table lookups are indexed by secret-dependent data (the key's
// tables, read at offsets from the running hash), so their timing can leak
// through the cache. A constant-time multiply (masked 64-bit products) measured
// here at about a quarter of the speed (191-253 MB/s against 742-1013 MB/s on
// 256 MiB in WebKitGTK 2.50: about 1 s more per 256 MiB), so the tables stay.
// The page clears them with ghash_wipe() when a stream ends.

#include <stdint.h>

#define EXPORT(name) __attribute__((export_name(#name)))

typedef struct {
  uint64_t lo, hi;  // bytes 0-7 and 8-15, little-endian
} Block;

static Block table[16][256];
static Block state;
extern uint8_t __heap_base;  // the linker's end of static data and stack

static uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

static void store_le(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, sizeof v); }

// The field element as a 128-bit number whose top bit is the coefficient of x^0.
typedef struct {
  uint64_t high, low;
} Element;

// Element * x: a shift towards the low end, reduced by x^128 = x^7 + x^2 + x + 1.
static Element times_x(Element v) {
  const uint64_t carry = v.low & 1;
  Element r = {v.high >> 1, (v.low >> 1) | (v.high << 63)};
  if (carry) r.high ^= 0xE100000000000000ull;
  return r;
}

static Block to_block(Element e) { return (Block){__builtin_bswap64(e.high), __builtin_bswap64(e.low)}; }

EXPORT(ghash_heap_base) uint8_t* ghash_heap_base(void) { return &__heap_base; }

// Builds the tables for the 16 bytes of H and starts a new hash.
EXPORT(ghash_init) void ghash_init(const uint8_t* h) {
  Element power = {__builtin_bswap64(load_le(h)), __builtin_bswap64(load_le(h + 8))};
  for (int position = 0; position < 16; ++position) {
    // Bit 0x80 of the byte is the lowest power of x at this position.
    Block bit_product[8];
    for (int i = 0; i < 8; ++i) {
      bit_product[i] = to_block(power);
      power = times_x(power);
    }
    Block* row = table[position];
    row[0] = (Block){0, 0};
    // Each row entry is a lower entry plus one bit's product.
    for (int i = 7; i >= 0; --i) {
      const int bit = 0x80 >> i;
      for (int v = 0; v < bit; ++v) {
        row[v | bit].lo = row[v].lo ^ bit_product[i].lo;
        row[v | bit].hi = row[v].hi ^ bit_product[i].hi;
      }
    }
  }
  state = (Block){0, 0};
}

#define TERM(position, word, shift)                            \
  do {                                                         \
    const Block* t = &table[position][(word >> shift) & 0xff]; \
    lo ^= t->lo;                                               \
    hi ^= t->hi;                                               \
  } while (0)

// Hashes `length` bytes, a multiple of 16.
EXPORT(ghash_blocks) void ghash_blocks(const uint8_t* data, uint32_t length) {
  uint64_t y_lo = state.lo, y_hi = state.hi;
  for (const uint8_t* p = data; p < data + length; p += 16) {
    const uint64_t a = y_lo ^ load_le(p);
    const uint64_t b = y_hi ^ load_le(p + 8);
    uint64_t lo = 0, hi = 0;
    TERM(0, a, 0);
    TERM(1, a, 8);
    TERM(2, a, 16);
    TERM(3, a, 24);
    TERM(4, a, 32);
    TERM(5, a, 40);
    TERM(6, a, 48);
    TERM(7, a, 56);
    TERM(8, b, 0);
    TERM(9, b, 8);
    TERM(10, b, 16);
    TERM(11, b, 24);
    TERM(12, b, 32);
    TERM(13, b, 40);
    TERM(14, b, 48);
    TERM(15, b, 56);
    y_lo = lo;
    y_hi = hi;
  }
  state = (Block){y_lo, y_hi};
}

// Writes the 16 bytes of the hash so far.
EXPORT(ghash_digest) void ghash_digest(uint8_t* out) {
  store_le(out, state.lo);
  store_le(out + 8, state.hi);
}

// Clears the tables and the hash, which are derived from the key.
EXPORT(ghash_wipe) void ghash_wipe(void) {
  for (int position = 0; position < 16; ++position) {
    for (int v = 0; v < 256; ++v) table[position][v] = (Block){0, 0};
  }
  state = (Block){0, 0};
}
