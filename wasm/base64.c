// Base64 encoding (standard alphabet, "=" padding) for wasm32, built with no C
// library. The page turns large ciphertexts into Base64 bytes here, which go
// into Blobs without ever becoming a text string.
//
// Three bytes are 24 bits, two 12-bit halves; a table of the 4096 halves
// gives each one's two characters, so a group costs two reads and one store.
//
// The page script places its data in memory from base64_heap_base() on,
// growing the memory as it needs.

#include <stdint.h>

#define EXPORT(name) __attribute__((export_name(#name)))

static const uint8_t alphabet[64] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of each 12-bit half, the first in the low byte.
static uint16_t pairs[4096];
static int pairs_ready;
extern uint8_t __heap_base;  // the linker's end of static data and stack

static void build_pairs(void) {
  for (uint32_t half = 0; half < 4096; ++half) pairs[half] = alphabet[half >> 6] | (uint16_t)(alphabet[half & 63] << 8);
  pairs_ready = 1;
}

EXPORT(base64_heap_base) uint8_t* base64_heap_base(void) { return &__heap_base; }

// Writes the Base64 of `length` bytes at `in` to `out` (which must not overlap
// it) and returns the number of characters: 4 for every 3 bytes or part of 3.
EXPORT(base64_encode) uint32_t base64_encode(const uint8_t* in, uint32_t length, uint8_t* out) {
  if (!pairs_ready) build_pairs();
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
