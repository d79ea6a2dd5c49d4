// AES-GCM in pieces: AES-CTR from WebCrypto for the keystream, GHASH in WebAssembly
// for the tag, the same bytes as WebCrypto's one-shot AES-GCM.
//
// Why CTR plus GHASH: WebCrypto's AES-GCM takes and gives one whole buffer, and the
// engine cannot hold a large file as one (a 1 GB file through one call kills the web
// process), so files above VAULT_ROAD.oneShotMaxBytes are enciphered piece by piece.
// The trade-off is GHASH's timing: its 64 KiB tables are read at offsets that depend
// on the key and the data, so their timing can leak through the cache; a constant-time
// multiply ran at a quarter of the speed here (wasm/ghash.c has the figures).
import { releaseBuffer } from './vault-pieces.js';
import { GHASH_MODULE_URL, asBytes, loadWasmModule, reserveWasmMemory } from './vault-base64.js';

// AES-GCM made piece by piece: AES-CTR gives the keystream, our own
// WebAssembly GHASH the tag. Counter blocks count up from J0 in their last 32
// bits, big-endian: J0 masks the tag, the keystream starts at J0 + 1. A 12-byte
// IV gives J0 = IV || 1; an IV of any other length, the GHASH of the IV and its
// length, as WebCrypto's one-shot AES-GCM takes any IV but an empty one.
const GCM_BLOCK_BYTES = 16;
// A 12-byte IV is the first bytes of J0 as it stands; the counter is the last 32 bits.
const GCM_IV_BYTES = 12;
export const GCM_TAG_BYTES = 16;
const GCM_COUNTER_BITS = 32;
const GCM_TAG_COUNTER = 1;
// The most that one IV may encrypt before the counter comes round again.
const GCM_MAX_BYTES = (2 ** GCM_COUNTER_BITS - 2) * GCM_BLOCK_BYTES;
// A piece's AES-CTR runs as calls of at most this many bytes, all at once: the engine
// runs them side by side, and small calls are several times faster each than one
// large one (measured: 256 MiB in 8 MiB calls 0.25-1.0 s, in 1 MiB calls at once 0.06 s).
const GCM_CIPHER_CALL_BYTES = 1048576;

// Data is copied into the module and hashed in runs that stay in the cache.
const GHASH_RUN_BYTES = 1 << 20;

// GHASH under the key `h`; a short tail is padded with zeros. update() hashes
// at once, through a cache-sized area; hold() copies bytes into the module's
// memory to be hashed later by hashHeld() (or by the next call).
// Each hash has its own instance, so hashes may overlap.
export async function createGhash(h) {
  const { exports } = await WebAssembly.instantiate(await loadWasmModule(GHASH_MODULE_URL));
  const base = exports.ghash_heap_base();
  const reserve = (length) => reserveWasmMemory(exports.memory, base, length);
  let heldLength = 0;
  const ghash = {
    hold(bytes) {
      ghash.hashHeld();
      heldLength = Math.ceil(bytes.length / GCM_BLOCK_BYTES) * GCM_BLOCK_BYTES;
      const area = reserve(heldLength);
      area.set(bytes);
      area.fill(0, bytes.length);
    },
    hashHeld() {
      if (heldLength) exports.ghash_blocks(base, heldLength);
      heldLength = 0;
    },
    update(bytes) {
      for (let offset = 0; offset < bytes.length; offset += GHASH_RUN_BYTES) {
        ghash.hold(bytes.subarray(offset, offset + GHASH_RUN_BYTES));
        ghash.hashHeld();
      }
    },
    digest() {
      ghash.hashHeld();
      exports.ghash_digest(base);
      return reserve(GCM_BLOCK_BYTES).slice();
    },
    // The tables, the state, the module's stack and our copies of H and of the digest
    // are all derived from the key: cleared now, not whenever the memory is collected.
    // The instance serves no hash after this.
    wipe() {
      heldLength = 0;
      exports.ghash_wipe();
      new Uint8Array(exports.memory.buffer).fill(0);
    },
  };
  reserve(GCM_BLOCK_BYTES).set(h);
  exports.ghash_init(base);
  return ghash;
}

// 64 zero bits (no additional data), then `byteLength` in bits, both big-endian.
function gcmLengthBlock(byteLength) {
  const block = new Uint8Array(GCM_BLOCK_BYTES);
  const bits = byteLength * 8;
  const view = new DataView(block.buffer);
  view.setUint32(8, Math.floor(bits / 2 ** 32));
  view.setUint32(12, bits % 2 ** 32);
  return block;
}

// The counter block `blocks` after J0: only the last 32 bits count, modulo 2^32.
function gcmCounterBlock(j0, blocks) {
  const block = j0.slice();
  const view = new DataView(block.buffer);
  view.setUint32(GCM_IV_BYTES, (view.getUint32(GCM_IV_BYTES) + blocks) % 2 ** GCM_COUNTER_BITS);
  return block;
}

// J0, the first counter block, from the IV and H.
async function gcmFirstCounterBlock(ivBytes, h) {
  if (ivBytes.length === GCM_IV_BYTES) {
    const block = new Uint8Array(GCM_BLOCK_BYTES);
    block.set(ivBytes);
    new DataView(block.buffer).setUint32(GCM_IV_BYTES, GCM_TAG_COUNTER);
    return block;
  }
  // GHASH(IV, zeros to a whole block, then 64 zero bits and the IV's length in bits).
  const ghash = await createGhash(h);
  try {
    ghash.update(ivBytes);
    ghash.update(gcmLengthBlock(ivBytes.length));
    return ghash.digest();
  } finally {
    ghash.wipe();
  }
}

function aesCtrParams(counterBlock) {
  return { name: 'AES-CTR', counter: counterBlock, length: GCM_COUNTER_BITS };
}

// AES_K(block), as the keystream of AES-CTR over one zero block.
async function encryptAesBlock(ctrKey, block) {
  return new Uint8Array(await crypto.subtle.encrypt(aesCtrParams(block), ctrKey, new Uint8Array(GCM_BLOCK_BYTES)));
}

// AES-CTR over `bytes`, which start `offset` bytes into the stream (a whole number of
// blocks), as calls of at most GCM_CIPHER_CALL_BYTES at once; the outputs joined.
async function encryptCtrCalls(ctrKey, j0, offset, bytes) {
  const calls = [];
  for (let start = 0; start < bytes.length; start += GCM_CIPHER_CALL_BYTES) {
    // Derived from J0, which for a long IV tells H: cleared once the cipher has its copy.
    const counterBlock = gcmCounterBlock(j0, 1 + (offset + start) / GCM_BLOCK_BYTES);
    calls.push(
      crypto.subtle.encrypt(aesCtrParams(counterBlock), ctrKey, bytes.subarray(start, start + GCM_CIPHER_CALL_BYTES)),
    );
    counterBlock.fill(0);
  }
  const outputs = await Promise.all(calls);
  if (outputs.length === 1) return new Uint8Array(outputs[0]);
  const joined = new Uint8Array(bytes.length);
  let at = 0;
  for (const output of outputs) {
    joined.set(new Uint8Array(output), at);
    at += output.byteLength;
    releaseBuffer(output);
  }
  return joined;
}

// AES-GCM (16-byte tag, no additional data) over a run of pieces, giving the
// same bytes as the one-shot call. Every piece but the last must be a whole
// number of blocks; the caller awaits each call before the next. When
// decrypting, the caller compares finish()'s tag with the stored one. The
// key-derived data is wiped when the tag is made or a piece fails; a caller
// that stops early calls wipe().
export async function createGcmStream(ctrKey, iv, { decrypt = false } = {}) {
  const ivBytes = asBytes(iv);
  if (ivBytes.length === 0) throw new Error('AES-GCM stream: the IV is empty');
  const h = await encryptAesBlock(ctrKey, new Uint8Array(GCM_BLOCK_BYTES));
  const j0 = await gcmFirstCounterBlock(ivBytes, h);
  const [tagMask, ghash] = await Promise.all([encryptAesBlock(ctrKey, j0), createGhash(h)]);
  let length = 0;
  let busy = false;
  let shortPieceSeen = false;
  let broken = false;
  let finished = false;
  const wipe = () => {
    broken = true;
    ghash.wipe();
    for (const secret of [h, j0, tagMask]) secret.fill(0);
  };
  return {
    async update(piece) {
      const bytes = asBytes(piece);
      if (busy || broken || finished)
        throw new Error('AES-GCM stream: a piece came during another, after a failure or after the tag');
      if (shortPieceSeen)
        throw new Error(
          `AES-GCM stream: only the last piece may be shorter than a multiple of ${GCM_BLOCK_BYTES} bytes`,
        );
      if (length + bytes.length > GCM_MAX_BYTES) throw new Error('AES-GCM stream: too much data for one IV');
      busy = true;
      try {
        // The cipher runs off this thread and copies its input when called,
        // so the hash of a ciphertext piece overlaps it: decrypting, this
        // piece; encrypting, the piece before, held since the last call.
        const pending = encryptCtrCalls(ctrKey, j0, length, bytes);
        if (decrypt) ghash.update(bytes);
        else ghash.hashHeld();
        const output = await pending;
        // A copy: the caller may change or release the piece it is given.
        if (!decrypt) ghash.hold(output);
        length += bytes.length;
        shortPieceSeen = bytes.length % GCM_BLOCK_BYTES !== 0;
        return output;
      } catch (e) {
        broken = true;
        wipe();
        throw e;
      } finally {
        busy = false;
      }
    },
    async finish() {
      if (busy || broken || finished)
        throw new Error('AES-GCM stream: the tag came during a piece, after a failure or twice');
      finished = true;
      ghash.update(gcmLengthBlock(length));
      const tag = ghash.digest();
      for (let i = 0; i < GCM_TAG_BYTES; i++) tag[i] ^= tagMask[i];
      wipe();
      return tag;
    },
    wipe,
  };
}

// A stream that its work left unfinished (a read or a decoding failed) still holds
// key-derived data.
export async function wipedAfter(gcm, work) {
  try {
    return await work;
  } finally {
    gcm.wipe();
  }
}
