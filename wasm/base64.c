// Base64 (standard alphabet, "=" padding) for wasm32, built with no C library.
// The page turns large ciphertexts into Base64 bytes here and back, so they go
// into and out of Blobs without ever becoming text strings.
//
// Encoding: three bytes are 24 bits, two 12-bit halves; a table of the 4096
// halves gives each one's two characters, so a group costs two reads and one
// store. Decoding takes only whole groups of alphabet characters (no padding,
// no white space) and refuses anything else, which the page then decodes as text.
//
// The page script places its data in memory from base64_heap_base() on,
// growing the memory as it needs.

#include <stdint.h>

#define EXPORT(name) __attribute__((export_name(#name)))

static const uint8_t alphabet[64] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of each 12-bit half, the first in the low byte.
static uint16_t pairs[4096];
// The value of each character, or NOT_ALPHABET.
static uint8_t values[256];
static int tables_ready;
#define NOT_ALPHABET 0x80
extern uint8_t __heap_base;  // the linker's end of static data and stack

static void build_tables(void) {
  for (uint32_t half = 0; half < 4096; ++half) pairs[half] = alphabet[half >> 6] | (uint16_t)(alphabet[half & 63] << 8);
  for (uint32_t c = 0; c < 256; ++c) values[c] = NOT_ALPHABET;
  for (uint32_t v = 0; v < 64; ++v) values[alphabet[v]] = (uint8_t)v;
  tables_ready = 1;
}

EXPORT(base64_heap_base) uint8_t* base64_heap_base(void) { return &__heap_base; }

// Writes the Base64 of `length` bytes at `in` to `out` (which must not overlap
// it) and returns the number of characters: 4 for every 3 bytes or part of 3.
EXPORT(base64_encode) uint32_t base64_encode(const uint8_t* in, uint32_t length, uint8_t* out) {
  if (!tables_ready) build_tables();
  const uint8_t* const start = out;
  const uint8_t* const whole_end = in + length - length % 3;
  for (; in < whole_end; in += 3, out += 4) {
    const uint32_t group = (uint32_t)in[0] << 16 | (uint32_t)in[1] << 8 | in[2];
    const uint32_t chars = pairs[group >> 12] | (uint32_t)pairs[group & 0xfff] << 16;
    __builtin_memcpy(out, &chars, sizeof chars);
  }
  const uint32_t rest = length % 3;
  if (rest) {
    const uint32_t group = (uint32_t)in[0] << 16 | (rest == 2 ? (uint32_t)in[1] << 8 : 0);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return (uint32_t)(out - start);
}

// Writes the bytes of `length` characters at `in` to `out` (which may be `in`
// itself) and returns their number, 3 for every 4 characters; returns -1, with
// `out` partly written, unless `length` is a multiple of 4 and every character
// is of the alphabet.
EXPORT(base64_decode_groups) int32_t base64_decode_groups(const uint8_t* in, uint32_t length, uint8_t* out) {
  if (!tables_ready) build_tables();
  if (length % 4) return -1;
  const uint8_t* const start = out;
  for (const uint8_t* const end = in + length; in < end; in += 4, out += 3) {
    const uint32_t a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
    if ((a | b | c | d) & NOT_ALPHABET) return -1;
    const uint32_t group = a << 18 | b << 12 | c << 6 | d;
    out[0] = (uint8_t)(group >> 16);
    out[1] = (uint8_t)(group >> 8);
    out[2] = (uint8_t)group;
  }
  return (int32_t)(out - start);
}
