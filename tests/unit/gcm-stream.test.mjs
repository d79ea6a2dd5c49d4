// AES-GCM in pieces (AES-CTR from WebCrypto, GHASH in WebAssembly) against published vectors,
// one-shot WebCrypto and the definition of GHASH. IVs of other lengths than 12 bytes are
// tested in WebKit, whose one-shot AES-GCM takes them all (node's takes 12 to 128 bytes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createGcmStream, createGhash, deriveKey, hex, randomBytes, sameBytes, unhex } from './page-modules.mjs';

// One-shot AES-GCM and the stream's AES-CTR on the same raw key.
async function keysOf(raw) {
  return {
    gcm: await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']),
    ctr: await crypto.subtle.importKey('raw', raw, 'AES-CTR', false, ['encrypt', 'decrypt']),
  };
}

// Feeds the input in pieces of the sizes given, cycling through them; each output piece
// is wiped once copied, as a caller may reuse or release it.
async function runStream(ctrKey, iv, input, cut, decrypt) {
  const stream = await createGcmStream(ctrKey, iv, { decrypt });
  const output = new Uint8Array(input.length);
  let offset = 0;
  for (let i = 0; offset < input.length; i++) {
    const piece = input.subarray(offset, offset + cut[i % cut.length]);
    const out = await stream.update(piece);
    assert.equal(out.length, piece.length, 'an output piece has the length of its input');
    output.set(out, offset);
    out.fill(0);
    offset += piece.length;
  }
  return { output, tag: await stream.finish() };
}

async function sealOneShot(key, iv, plaintext) {
  return new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, plaintext));
}

// The GCM paper's test cases with a 96-bit IV and no additional data.
const P3 =
  'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255';
const IV3 = 'cafebabefacedbaddecaf888';
const ZERO_IV = '000000000000000000000000';
const ZERO_BLOCK = '00000000000000000000000000000000';
// prettier-ignore
const PUBLISHED_VECTORS = [
  // [case, key, plaintext, IV, ciphertext, tag]
  [1, '00'.repeat(16), '', ZERO_IV, '', '58e2fccefa7e3061367f1d57a4e7455a'],
  [2, '00'.repeat(16), ZERO_BLOCK, ZERO_IV, '0388dace60b6a392f328c2b971b2fe78', 'ab6e47d42cec13bdf53a67b21257bddf'],
  [3, 'feffe9928665731c6d6a8f9467308308', P3, IV3,
    '42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985',
    '4d5c2af327cd64a62cf35abd2ba6fab4'],
  [7, '00'.repeat(24), '', ZERO_IV, '', 'cd33b28ac773f74ba00ed1f312572435'],
  [8, '00'.repeat(24), ZERO_BLOCK, ZERO_IV, '98e7247c07f0fe411c267e4384b0f600', '2ff58d80033927ab8ef4d4587514f0fb'],
  [9, 'feffe9928665731c6d6a8f9467308308feffe9928665731c', P3, IV3,
    '3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256',
    '9924a7c8587336bfb118024db8674a14'],
  [13, '00'.repeat(32), '', ZERO_IV, '', '530f8afbc74536b9a963b4f1c4cb738b'],
  [14, '00'.repeat(32), ZERO_BLOCK, ZERO_IV, 'cea7403d4d606b6e074ec5d3baf39d18', 'd0d1c8a799996bf0265b98b5d48ab919'],
  [15, 'feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308', P3, IV3,
    '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad',
    'b094dac5d93471bdec1a502270e3cc6c'],
];

test('the stream and one-shot WebCrypto give the published ciphertexts and tags', async () => {
  for (const [name, key, plaintext, iv, ciphertext, tag] of PUBLISHED_VECTORS) {
    const keys = await keysOf(unhex(key));
    const input = unhex(plaintext);
    const ivBytes = unhex(iv);
    const sealed = await sealOneShot(keys.gcm, ivBytes, input);
    const whole = await runStream(keys.ctr, ivBytes, input, [input.length || 1], false);
    const blocks = await runStream(keys.ctr, ivBytes, input, [16], false);
    const opened = await runStream(keys.ctr, ivBytes, whole.output, [32, 16], true);
    const roads = {
      oneShot: [hex(sealed.subarray(0, input.length)), hex(sealed.subarray(input.length))],
      whole: [hex(whole.output), hex(whole.tag)],
      blocks: [hex(blocks.output), hex(blocks.tag)],
    };
    for (const [road, got] of Object.entries(roads)) assert.deepEqual(got, [ciphertext, tag], `case ${name}, ${road}`);
    assert.deepEqual([hex(opened.output), hex(opened.tag)], [plaintext, tag], `case ${name}, decrypting`);
  }
});

test('the stream equals one-shot WebCrypto AES-GCM for every size, cut and key length', async () => {
  const MIB = 1 << 20;
  // Cuts in bytes, cycled; the last crosses the GHASH module's 1 MiB input area.
  const cuts = [[16], [48], [4096], [48, 16, 4096, 32], [MIB + 48]];
  const failures = [];
  const small = [0, 1, 15, 16, 17, 31, 32, 33];
  for (const keyLength of [128, 192, 256]) {
    const keys = await keysOf(randomBytes(keyLength / 8));
    for (const cut of cuts) {
      const piece = cut[0];
      const sizes = [...small, piece - 1, piece, piece + 1, 3 * piece + 5];
      for (const size of sizes) {
        const iv = randomBytes(12);
        const plaintext = randomBytes(size);
        const sealed = await sealOneShot(keys.gcm, iv, plaintext);
        const ciphertext = sealed.subarray(0, size);
        const tag = sealed.subarray(size);
        const sealing = await runStream(keys.ctr, iv, plaintext, cut, false);
        const opening = await runStream(keys.ctr, iv, ciphertext, cut, true);
        const where = `AES-${keyLength}, cut ${cut.join('/')}, ${size} bytes`;
        if (!sameBytes(sealing.output, ciphertext)) failures.push(`${where}: ciphertext`);
        if (!sameBytes(sealing.tag, tag)) failures.push(`${where}: tag when encrypting`);
        if (!sameBytes(opening.output, plaintext)) failures.push(`${where}: plaintext`);
        if (!sameBytes(opening.tag, tag)) failures.push(`${where}: tag when decrypting`);
      }
    }
  }
  assert.deepEqual(failures, []);
});

test('a changed ciphertext or tag byte no longer matches the tag the stream computes', async () => {
  const size = 5000;
  const keys = await keysOf(randomBytes(32));
  const iv = randomBytes(12);
  const sealed = await sealOneShot(keys.gcm, iv, randomBytes(size));
  const intact = await runStream(keys.ctr, iv, sealed.subarray(0, size), [4096], true);
  assert.equal(sameBytes(intact.tag, sealed.subarray(size)), true);
  for (const offset of [0, 15, 16, 2500, size - 1, size, size + 15]) {
    const changed = sealed.slice();
    changed[offset] ^= 0x01;
    const opening = await runStream(keys.ctr, iv, changed.subarray(0, size), [4096], true);
    assert.equal(sameBytes(opening.tag, changed.subarray(size)), false, `byte ${offset} changed`);
  }
});

test('GHASH in WebAssembly equals the bit-by-bit product of the definition', async () => {
  // Y_i = (Y_{i-1} xor X_i) * H in GF(2^128), bit 0 the most significant, R = 11100001 || 0^120.
  const reference = (hHex, dataHex) => {
    const R = 0xe1n << 120n;
    const H = BigInt('0x' + hHex);
    let y = 0n;
    for (let i = 0; i < dataHex.length; i += 32) {
      const x = y ^ BigInt('0x' + dataHex.slice(i, i + 32).padEnd(32, '0'));
      let z = 0n;
      let v = H;
      for (let bit = 127; bit >= 0; bit--) {
        if ((x >> BigInt(bit)) & 1n) z ^= v;
        v = v & 1n ? (v >> 1n) ^ R : v >> 1n;
      }
      y = z;
    }
    return y.toString(16).padStart(32, '0');
  };
  const keys = [randomBytes(16), unhex('80' + '00'.repeat(15)), unhex('ff'.repeat(16)), unhex('00'.repeat(15) + '01')];
  for (const key of keys) {
    for (const lengths of [[], [16], [32, 48], [16, 16, 16, 7], [200], [1, 0]]) {
      const ghash = await createGhash(key);
      const runs = lengths.map((n) => randomBytes(n));
      for (const run of runs) ghash.update(run);
      // Each short run is padded on its own, as the reference pads the whole.
      const padded = runs.map((run) => hex(run).padEnd(Math.ceil(run.length / 16) * 32, '0')).join('');
      assert.equal(hex(ghash.digest()), reference(hex(key), padded), `H ${hex(key)}, ${padded.length / 2} bytes`);
    }
  }
});

test('the stream refuses an empty IV, a piece after a short one, overlapping calls and a second tag', async () => {
  const { ctr } = await keysOf(randomBytes(16));
  const attempt = async (fn) => {
    try {
      await fn();
      return 'accepted';
    } catch {
      return 'refused';
    }
  };
  const emptyIv = await attempt(() => createGcmStream(ctr, new Uint8Array(0)));
  const oneShotEmptyIv = await attempt(async () => {
    const { gcm } = await keysOf(randomBytes(16));
    await sealOneShot(gcm, new Uint8Array(0), randomBytes(16));
  });
  const afterShort = await createGcmStream(ctr, randomBytes(12));
  await afterShort.update(randomBytes(20));
  const overlapping = await createGcmStream(ctr, randomBytes(12));
  const first = overlapping.update(randomBytes(64));
  const overlap = await attempt(() => overlapping.update(randomBytes(16)));
  await first;
  const twice = await createGcmStream(ctr, randomBytes(12));
  await twice.finish();
  assert.deepEqual(
    {
      emptyIv,
      oneShotEmptyIv,
      pieceAfterShort: await attempt(() => afterShort.update(randomBytes(16))),
      tagAfterShort: await attempt(() => afterShort.finish()),
      overlap,
      secondTag: await attempt(() => twice.finish()),
      pieceAfterTag: await attempt(() => twice.update(randomBytes(16))),
    },
    {
      emptyIv: 'refused',
      oneShotEmptyIv: 'refused',
      pieceAfterShort: 'refused',
      tagAfterShort: 'accepted',
      overlap: 'refused',
      secondTag: 'refused',
      pieceAfterTag: 'refused',
    },
  );
});

test('deriveKey gives an unexportable AES-CTR key from the same PBKDF2 bytes as its AES-GCM key', async () => {
  for (const keyLength of [128, 192, 256]) {
    const salt = randomBytes(16);
    const iv = randomBytes(12);
    const plaintext = randomBytes(100);
    const gcmKey = await deriveKey('pässwörd', salt, keyLength);
    const ctrKey = await deriveKey('pässwörd', salt, keyLength, 'AES-CTR');
    const sealed = await sealOneShot(gcmKey, iv, plaintext);
    const stream = await runStream(ctrKey, iv, plaintext, [48], false);
    assert.deepEqual(
      {
        algorithm: [gcmKey.algorithm.name, ctrKey.algorithm.name],
        length: ctrKey.algorithm.length,
        extractable: ctrKey.extractable,
        usages: [...ctrKey.usages].sort(),
        same: sameBytes(new Uint8Array([...stream.output, ...stream.tag]), sealed),
      },
      {
        algorithm: ['AES-GCM', 'AES-CTR'],
        length: keyLength,
        extractable: false,
        usages: ['decrypt', 'encrypt'],
        same: true,
      },
      `AES-${keyLength}`,
    );
  }
});
