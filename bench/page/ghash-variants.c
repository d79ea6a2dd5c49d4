// Other GHASH designs, measured against wasm/ghash.c by bench/page/gcm-stream.mjs;
// same exports. Build one with -DVARIANT=1 (4-bit tables),
// 2 (8-bit tables), 3 (the per-position tables of wasm/ghash.c with wasm SIMD)
// 4 (per-position tables for H and H^2, two blocks per step) or 5 (per-position
// 4-bit tables: 32 x 16 entries, 8 KiB, small enough for the first-level cache).

#include <stdint.h>

#if VARIANT == 3
#include <wasm_simd128.h>
#endif

// Exports the function to the host of the wasm module under its own name.
#define EXPORT(name) __attribute__((export_name(#name)))

// Linker symbol at the first byte past the module's static data; ghash_heap_base hands its address
// out so the caller can find free memory.
extern uint8_t __heap_base;

// The field element as a 128-bit number whose top bit is the coefficient of x^0.
typedef struct {
  // `high` holds the coefficients of x^0 to x^63 from its top bit down, and `low` those of x^64 to
  // x^127.
  uint64_t high, low;
} Element;

// Multiplies by x: every coefficient moves one bit toward the low end. The bit leaving `low` is
// x^127, and x^128 reduces to 1 + x + x^2 + x^7, which is 0xE1 in the top byte of `high`.
static Element times_x(Element v) {
  const uint64_t carry = v.low & 1;
  Element r = {v.high >> 1, (v.low >> 1) | (v.high << 63)};
  if (carry) r.high ^= 0xE100000000000000ull;
  return r;
}

// Reads eight bytes as one big-endian word, so byte 0 lands in the top bits.
static uint64_t load_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Marked unused because the little-endian variants never call it.
__attribute__((unused)) static void store_be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = (uint8_t)v;
}

EXPORT(ghash_heap_base) uint8_t* ghash_heap_base(void) { return &__heap_base; }

#if VARIANT == 1 || VARIANT == 2
// Horner over the digits of X, last digit first: Z = Z * x^BITS + M[digit],
// where M[d] = d * H and the bits shifted out are reduced through R[bits].
#if VARIANT == 1
#define BITS 4
#else
// With 8-bit digits each byte of X is one digit, 16 steps per block.
#define BITS 8
#endif
#define DIGITS (1 << BITS)

static Element state;
// m[d] is the digit d times H, with the digit's top bit as the lowest power.
static Element m[DIGITS];
// r[d] is what the d bits shifted out of x^127 become once reduced; only the high word is ever
// non-zero.
static uint64_t r[DIGITS];  // high word of (bits shifted out) * x^128

EXPORT(ghash_init) void ghash_init(const uint8_t* h) {
  Element hv = {load_be(h), load_be(h + 8)};
  // The digit's top bit is the lowest power of x.
  Element power = hv;
  m[0] = (Element){0, 0};
  // Single-bit digits first: with BITS 4, m[8] = H, m[4] = H*x, m[2] = H*x^2, m[1] = H*x^3.
  for (int bit = DIGITS >> 1; bit > 0; bit >>= 1) {
    m[bit] = power;
    power = times_x(power);
  }
  for (int d = 1; d < DIGITS; ++d) {
    // d & -d isolates the lowest set bit, and m[d ^ low] is a smaller index already filled: for d
    // = 6, low = 2 and m[6] = m[2] ^ m[4].
    const int low = d & -d;
    if (d != low) m[d] = (Element){m[low].high ^ m[d ^ low].high, m[low].low ^ m[d ^ low].low};
  }
  // The low BITS bits of `low` are the top powers. After BITS multiplications by x they have left
  // the word, `low` has become zero, and only the reduction in `high` is left to keep.
  for (int d = 0; d < DIGITS; ++d) {
    Element e = {0, (uint64_t)d};
    for (int i = 0; i < BITS; ++i) e = times_x(e);
    r[d] = e.high;
  }
  state = (Element){0, 0};
}

// Multiplies z by x^BITS: both words shift by BITS toward the low end, and the bits that fall out
// of `low` come back reduced through r.
static Element times_digit_shift(Element z) {
  const uint64_t out = z.low & (DIGITS - 1);
  return (Element){(z.high >> BITS) ^ r[out], (z.low >> BITS) | (z.high << (64 - BITS))};
}

EXPORT(ghash_blocks) void ghash_blocks(const uint8_t* data, uint32_t length) {
  Element y = state;
  for (const uint8_t* p = data; p < data + length; p += 16) {
    uint8_t x[16];
    // X = Y xor block, as bytes so each digit can be picked out by byte index; byte 15 holds the
    // highest powers.
    store_be(x, y.high ^ load_be(p));
    store_be(x + 8, y.low ^ load_be(p + 8));
    Element z = {0, 0};
    // Horner from the highest-power digit down. With 4-bit digits the low nibble of a byte holds
    // its higher powers, so it goes before the high nibble.
    for (int i = 15; i >= 0; --i) {
#if BITS == 4
      z = times_digit_shift(z);
      z.high ^= m[x[i] & 15].high;
      z.low ^= m[x[i] & 15].low;
      z = times_digit_shift(z);
      z.high ^= m[x[i] >> 4].high;
      z.low ^= m[x[i] >> 4].low;
#else
      z = times_digit_shift(z);
      z.high ^= m[x[i]].high;
      z.low ^= m[x[i]].low;
#endif
    }
    // Y becomes (Y xor block) * H, the GHASH step.
    y = z;
  }
  state = y;
}

EXPORT(ghash_digest) void ghash_digest(uint8_t* out) {
  store_be(out, state.high);
  store_be(out + 8, state.low);
}

#elif VARIANT == 3
// table[p][v] is byte value v at byte position p times H, already reduced: 16 x 256 x 16 bytes, 64
// KiB.
static v128_t table[16][256];
static v128_t y;

EXPORT(ghash_init) void ghash_init(const uint8_t* h) {
  Element power = {load_be(h), load_be(h + 8)};
  for (int position = 0; position < 16; ++position) {
    // bit_product[i] is H * x^(8p + i), the product for bit 0x80 >> i of byte p; `power` carries
    // on across positions.
    v128_t bit_product[8];
    for (int i = 0; i < 8; ++i) {
      uint8_t bytes[16];
      store_be(bytes, power.high);
      store_be(bytes + 8, power.low);
      // Storing big-endian and loading as bytes gives entries in the block's own byte order, so
      // loaded data and the stored digest need no swapping.
      bit_product[i] = wasm_v128_load(bytes);
      power = times_x(power);
    }
    v128_t* row = table[position];
    row[0] = wasm_i64x2_const(0, 0);
    // Fills the row by doubling: bit 1 fills row[1], bit 2 fills rows 2-3, up to bit 0x80 for rows
    // 128-255; each row[v] read is already filled because v < bit.
    for (int i = 7; i >= 0; --i) {
      const int bit = 0x80 >> i;
      for (int v = 0; v < bit; ++v) row[v | bit] = wasm_v128_xor(row[v], bit_product[i]);
    }
  }
  y = wasm_i64x2_const(0, 0);
}

// XORs in the row of byte position i indexed by lane i of `a`.
#define TERM(i) z = wasm_v128_xor(z, table[i][wasm_u8x16_extract_lane(a, i)])

EXPORT(ghash_blocks) void ghash_blocks(const uint8_t* data, uint32_t length) {
  v128_t s = y;
  for (const uint8_t* p = data; p < data + length; p += 16) {
    const v128_t a = wasm_v128_xor(s, wasm_v128_load(p));
    // The product is the XOR of the 16 lookups; the tables are already reduced, so no step of
    // reduction follows.
    v128_t z = table[0][wasm_u8x16_extract_lane(a, 0)];
    TERM(1);
    TERM(2);
    TERM(3);
    TERM(4);
    TERM(5);
    TERM(6);
    TERM(7);
    TERM(8);
    TERM(9);
    TERM(10);
    TERM(11);
    TERM(12);
    TERM(13);
    TERM(14);
    TERM(15);
    s = z;
  }
  y = s;
}

EXPORT(ghash_digest) void ghash_digest(uint8_t* out) { wasm_v128_store(out, y); }

#elif VARIANT == 4
// Y' = (Y ^ X1) * H^2 ^ X2 * H: the two table walks do not wait on each other.
typedef struct {
  // Byte k of the block sits in bits 8k to 8k+7 of `lo` (k < 8) or of `hi`.
  uint64_t lo, hi;  // bytes 0-7 and 8-15, little-endian
} Block;

// 2 x 16 x 256 x 16 bytes, 128 KiB.
static Block table[2][16][256];  // [0]: H^2, [1]: H
static Block y;

static uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  // memcpy allows any alignment of p; wasm is little-endian, so byte 0 ends in the low bits.
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Schoolbook product: for each set coefficient of x^i in `a`, from the top bit of `high` down,
// `b`, by then multiplied by x^i, is XORed in.
static Element multiply(Element a, Element b) {
  Element z = {0, 0};
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = i < 64 ? (a.high >> (63 - i)) & 1 : (a.low >> (127 - i)) & 1;
    if (bit) {
      z.high ^= b.high;
      z.low ^= b.low;
    }
    b = times_x(b);
  }
  return z;
}

static void fill(Block (*rows)[256], Element power) {
  for (int position = 0; position < 16; ++position) {
    Block bit_product[8];
    for (int i = 0; i < 8; ++i) {
      // The byte swap turns each big-endian word into the little-endian layout of Block, so
      // entries match the loaded data byte for byte.
      bit_product[i] = (Block){__builtin_bswap64(power.high), __builtin_bswap64(power.low)};
      power = times_x(power);
    }
    Block* row = rows[position];
    row[0] = (Block){0, 0};
    for (int i = 7; i >= 0; --i) {
      const int bit = 0x80 >> i;
      for (int v = 0; v < bit; ++v) {
        row[v | bit].lo = row[v].lo ^ bit_product[i].lo;
        row[v | bit].hi = row[v].hi ^ bit_product[i].hi;
      }
    }
  }
}

EXPORT(ghash_init) void ghash_init(const uint8_t* h) {
  const Element hv = {load_be(h), load_be(h + 8)};
  // H^2 for the first block of each pair, H for the second and for a lone block.
  fill(table[0], multiply(hv, hv));
  fill(table[1], hv);
  y = (Block){0, 0};
}

// Byte i of `a` indexes row i, and byte i of `b`, which is block byte 8 + i, indexes row 8 + i.
#define WALK(t, a, b, zl, zh)                   \
  do {                                          \
    for (int i = 0; i < 8; ++i) {               \
      zl ^= t[i][(a >> (8 * i)) & 0xff].lo;     \
      zh ^= t[i][(a >> (8 * i)) & 0xff].hi;     \
      zl ^= t[8 + i][(b >> (8 * i)) & 0xff].lo; \
      zh ^= t[8 + i][(b >> (8 * i)) & 0xff].hi; \
    }                                           \
  } while (0)

static Block times_h(Block s, const uint8_t* p) {
  const uint64_t a = s.lo ^ load_le(p), b = s.hi ^ load_le(p + 8);
  uint64_t lo = 0, hi = 0;
  WALK(table[1], a, b, lo, hi);
  return (Block){lo, hi};
}

EXPORT(ghash_blocks) void ghash_blocks(const uint8_t* data, uint32_t length) {
  Block s = y;
  const uint8_t* p = data;
  // By distributivity ((Y ^ X1) * H ^ X2) * H equals (Y ^ X1) * H^2 ^ X2 * H, so two blocks take
  // one dependent step.
  for (; p + 32 <= data + length; p += 32) {
    const uint64_t a1 = s.lo ^ load_le(p), b1 = s.hi ^ load_le(p + 8);
    const uint64_t a2 = load_le(p + 16), b2 = load_le(p + 24);
    uint64_t lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
    WALK(table[0], a1, b1, lo1, hi1);
    WALK(table[1], a2, b2, lo2, hi2);
    s = (Block){lo1 ^ lo2, hi1 ^ hi2};
  }
  // A block left over when the count of blocks is odd goes through the H table alone.
  if (p < data + length) s = times_h(s, p);
  y = s;
}

EXPORT(ghash_digest) void ghash_digest(uint8_t* out) {
  // Writing `lo` then `hi` puts the bytes back in block order.
  __builtin_memcpy(out, &y.lo, 8);
  __builtin_memcpy(out + 8, &y.hi, 8);
}
#elif VARIANT == 5
typedef struct {
  uint64_t lo, hi;  // bytes 0-7 and 8-15, little-endian
} Block;

// 32 x 16 x 16 bytes, 8 KiB.
static Block table[32][16];  // [2i]: the high nibble of byte i, [2i+1]: its low nibble
static Block y;

static uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

EXPORT(ghash_init) void ghash_init(const uint8_t* h) {
  Element power = {load_be(h), load_be(h + 8)};
  // Row p covers the powers x^(4p) to x^(4p + 3): row 2k holds the top four bits of byte k, which
  // are its high nibble.
  for (int position = 0; position < 32; ++position) {
    Block bit_product[4];
    for (int i = 0; i < 4; ++i) {
      bit_product[i] = (Block){__builtin_bswap64(power.high), __builtin_bswap64(power.low)};
      power = times_x(power);
    }
    Block* row = table[position];
    row[0] = (Block){0, 0};
    for (int i = 3; i >= 0; --i) {
      // bit 8 is the nibble's top bit and the lowest of its four powers, matching bit_product[0].
      const int bit = 0x8 >> i;
      for (int v = 0; v < bit; ++v) {
        row[v | bit].lo = row[v].lo ^ bit_product[i].lo;
        row[v | bit].hi = row[v].hi ^ bit_product[i].hi;
      }
    }
  }
  y = (Block){0, 0};
}

EXPORT(ghash_blocks) void ghash_blocks(const uint8_t* data, uint32_t length) {
  Block s = y;
  for (const uint8_t* p = data; p < data + length; p += 16) {
    const uint64_t a = s.lo ^ load_le(p), b = s.hi ^ load_le(p + 8);
    uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 8; ++i) {
      // (a >> (8i + 4)) & 15 is the high nibble of byte i; `b` carries bytes 8-15, whose rows
      // start at 16.
      const Block* t0 = &table[2 * i][(a >> (8 * i + 4)) & 15];
      const Block* t1 = &table[2 * i + 1][(a >> (8 * i)) & 15];
      const Block* t2 = &table[16 + 2 * i][(b >> (8 * i + 4)) & 15];
      const Block* t3 = &table[16 + 2 * i + 1][(b >> (8 * i)) & 15];
      // Four lookups per byte pair, 32 in all, XORed into one product with no reduction.
      lo ^= t0->lo ^ t1->lo ^ t2->lo ^ t3->lo;
      hi ^= t0->hi ^ t1->hi ^ t2->hi ^ t3->hi;
    }
    s = (Block){lo, hi};
  }
  y = s;
}

EXPORT(ghash_digest) void ghash_digest(uint8_t* out) {
  __builtin_memcpy(out, &y.lo, 8);
  __builtin_memcpy(out + 8, &y.hi, 8);
}
#endif
