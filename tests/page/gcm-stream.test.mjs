import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

// In the page: hex helpers, a keyed pair (one-shot AES-GCM and the stream's
// AES-CTR on the same raw key), and a run of the stream over cut pieces.
const PAGE_HELPERS = `({
  hex: (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''),
  unhex: (text) => new Uint8Array((text.match(/../g) || []).map((b) => parseInt(b, 16))),
  random(length) {
    const bytes = new Uint8Array(length);
    for (let i = 0; i < length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    return bytes;
  },
  async keys(raw) {
    return {
      gcm: await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']),
      ctr: await crypto.subtle.importKey('raw', raw, 'AES-CTR', false, ['encrypt', 'decrypt']),
    };
  },
  // Feeds the input in pieces of the sizes given, cycling through them; each
  // output piece is wiped once copied, as a caller may reuse or release it.
  async runStream(ctrKey, iv, input, cut, decrypt) {
    const stream = await createGcmStream(ctrKey, iv, { decrypt });
    const output = new Uint8Array(input.length);
    let offset = 0;
    for (let i = 0; offset < input.length; i++) {
      const piece = input.subarray(offset, offset + cut[i % cut.length]);
      const out = await stream.update(piece);
      if (out.length !== piece.length) throw new Error('an output piece differs in length from its input');
      output.set(out, offset);
      out.fill(0);
      offset += piece.length;
    }
    return { output, tag: await stream.finish() };
  },
  equal(a, b) {
    return a.length === b.length && a.every((v, i) => v === b[i]);
  },
})`;

// The GCM paper's test cases with a 96-bit IV and no additional data.
const P3 = 'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255';
const IV3 = 'cafebabefacedbaddecaf888';
const ZERO_IV = '000000000000000000000000';
const ZERO_BLOCK = '00000000000000000000000000000000';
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
  const got = await page.run(async (helpersSrc, vectors) => {
    const h = eval(helpersSrc);
    const results = [];
    for (const [name, key, plaintext, iv, , ] of vectors) {
      const keys = await h.keys(h.unhex(key));
      const input = h.unhex(plaintext);
      const ivBytes = h.unhex(iv);
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: ivBytes, tagLength: 128 }, keys.gcm, input));
      const whole = await h.runStream(keys.ctr, ivBytes, input, [input.length || 1], false);
      const blocks = await h.runStream(keys.ctr, ivBytes, input, [16], false);
      const opened = await h.runStream(keys.ctr, ivBytes, whole.output, [32, 16], true);
      results.push({
        name,
        oneShot: [h.hex(sealed.subarray(0, input.length)), h.hex(sealed.subarray(input.length))],
        whole: [h.hex(whole.output), h.hex(whole.tag)],
        blocks: [h.hex(blocks.output), h.hex(blocks.tag)],
        opened: [h.hex(opened.output), h.hex(opened.tag)],
      });
    }
    return results;
  }, PAGE_HELPERS, PUBLISHED_VECTORS);
  for (const [i, [name, , plaintext, , ciphertext, tag]] of PUBLISHED_VECTORS.entries()) {
    const r = got[i];
    assert.equal(r.name, name);
    for (const road of ['oneShot', 'whole', 'blocks']) assert.deepEqual(r[road], [ciphertext, tag], `case ${name}, ${road}`);
    assert.deepEqual(r.opened, [plaintext, tag], `case ${name}, decrypting`);
  }
});

// The GCM paper's test cases 5 and 6: an IV of 8 and of 60 bytes, with additional data,
// which changes the tag but not the ciphertext.
const AAD = 'feedfacedeadbeeffeedfacedeadbeefabaddad2';
const P5 = P3.slice(0, 120);
const LONG_IV_VECTORS = [
  // [case, IV, ciphertext, tag with the additional data]
  [5, 'cafebabefacedbad',
    '61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598',
    '3612d2e79e3b0785561be14aaca2fccb'],
  [6, '9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b',
    '8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5',
    '619cc5aefffe0bfa462af43c1699d050'],
];

test('with an IV of any other length than 12 bytes the stream gives the published ciphertexts and the tags of one-shot WebCrypto', async () => {
  const got = await page.run(async (helpersSrc, vectors, key, plaintext, aad) => {
    const h = eval(helpersSrc);
    const keys = await h.keys(h.unhex(key));
    const input = h.unhex(plaintext);
    const published = [];
    for (const [name, iv] of vectors) {
      const ivBytes = h.unhex(iv);
      const withAad = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: ivBytes, additionalData: h.unhex(aad), tagLength: 128 }, keys.gcm, input));
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: ivBytes, tagLength: 128 }, keys.gcm, input));
      const stream = await h.runStream(keys.ctr, ivBytes, input, [16, 32], false);
      const opened = await h.runStream(keys.ctr, ivBytes, stream.output, [48], true);
      published.push({
        name,
        webCrypto: [h.hex(withAad.subarray(0, input.length)), h.hex(withAad.subarray(input.length))],
        stream: [h.hex(stream.output), h.hex(stream.tag)],
        oneShotTag: h.hex(sealed.subarray(input.length)),
        opened: [h.hex(opened.output), h.hex(opened.tag)],
      });
    }
    // Every IV length around a block, for each key length, against the one-shot call.
    const mismatches = [];
    for (const keyLength of [128, 192, 256]) {
      const { gcm, ctr } = await h.keys(h.random(keyLength / 8));
      for (const ivLength of [1, 8, 11, 13, 15, 16, 17, 32, 60, 1000]) {
        const iv = h.random(ivLength);
        for (const size of [0, 1, 16, 100, 4096 + 5]) {
          const plain = h.random(size);
          const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, gcm, plain));
          const sealing = await h.runStream(ctr, iv, plain, [48, 16], false);
          const opening = await h.runStream(ctr, iv, sealed.subarray(0, size), [4096], true);
          const expected = [h.hex(sealed.subarray(0, size)), h.hex(sealed.subarray(size))];
          if (h.hex(sealing.output) !== expected[0] || h.hex(sealing.tag) !== expected[1]
            || !h.equal(opening.output, plain) || h.hex(opening.tag) !== expected[1]) mismatches.push(`AES-${keyLength}, IV ${ivLength}, ${size} bytes`);
        }
      }
    }
    return { published, mismatches };
  }, PAGE_HELPERS, LONG_IV_VECTORS, 'feffe9928665731c6d6a8f9467308308', P5, AAD);
  for (const [i, [name, , ciphertext, tag]] of LONG_IV_VECTORS.entries()) {
    const r = got.published[i];
    assert.deepEqual(r.webCrypto, [ciphertext, tag], `case ${name}, WebCrypto with the additional data`);
    assert.deepEqual(r.stream, [ciphertext, r.oneShotTag], `case ${name}, stream`);
    assert.deepEqual(r.opened, [P5, r.oneShotTag], `case ${name}, decrypting`);
  }
  assert.deepEqual(got.mismatches, []);
});

test('a stream leaves no key-derived data once it ends: tag made, piece failed, or stopped early', async () => {
  const got = await page.run(async (helpersSrc) => {
    const h = eval(helpersSrc);
    // Every GHASH instance and every block the stream derives from the key, seen as made.
    const memories = [];
    const blocks = [];
    const realInstantiate = WebAssembly.instantiate;
    const realAesBlock = encryptAesBlock;
    const realFirstBlock = gcmFirstCounterBlock;
    const road = { ...VAULT_ROAD };
    WebAssembly.instantiate = async (...args) => {
      const made = await realInstantiate.apply(WebAssembly, args);
      if (made.exports && made.exports.ghash_wipe) memories.push(made.exports.memory);
      return made;
    };
    encryptAesBlock = async (...args) => {
      const block = await realAesBlock(...args);
      blocks.push(block);
      return block;
    };
    gcmFirstCounterBlock = async (...args) => {
      const block = await realFirstBlock(...args);
      blocks.push(block);
      return block;
    };
    const left = () => {
      const dirty = memories.filter((m) => new Uint8Array(m.buffer).some((b) => b !== 0)).length
        + blocks.filter((b) => b.some((v) => v !== 0)).length;
      memories.length = 0;
      blocks.length = 0;
      return dirty;
    };
    const { ctr } = await h.keys(h.random(32));
    const out = {};
    try {
      for (const ivLength of [12, 16]) {
        await h.runStream(ctr, h.random(ivLength), h.random(5000), [4096], false);
        out[`IV ${ivLength}: tag made`] = left();
        const failing = await createGcmStream(ctr, h.random(ivLength), { decrypt: true });
        await failing.update(h.random(32));
        const realEncrypt = crypto.subtle.encrypt;
        crypto.subtle.encrypt = () => Promise.reject(new Error('the cipher failed'));
        await failing.update(h.random(16)).catch(() => {});
        crypto.subtle.encrypt = realEncrypt;
        out[`IV ${ivLength}: cipher failed`] = left();
        const stopped = await createGcmStream(ctr, h.random(ivLength));
        await stopped.update(h.random(64));
        stopped.wipe();
        out[`IV ${ivLength}: stopped early`] = left();
      }
      // The vault road: a ciphertext that is no Base64 halfway stops its stream.
      Object.assign(VAULT_ROAD, { pieceBytes: 96, oneShotMaxBytes: -1 });
      const record = await encryptVault(new File([h.random(1000)], 'w.bin'), 'wipe-pass-1');
      out['vault made in pieces'] = left();
      const text = await record.ciphertext.text();
      for (const [name, ciphertext] of [['opened', text], ['not Base64 halfway', `${text.slice(0, 600)}#${text.slice(601)}`]]) {
        await decryptVault({ ...record, ciphertext: VaultCiphertext.ofBase64Blob(new Blob([ciphertext])) }, 'wipe-pass-1').catch(() => {});
        out[`vault ${name}`] = left();
      }
    } finally {
      Object.assign(VAULT_ROAD, road);
      WebAssembly.instantiate = realInstantiate;
      encryptAesBlock = realAesBlock;
      gcmFirstCounterBlock = realFirstBlock;
    }
    return out;
  }, PAGE_HELPERS);
  for (const [name, dirty] of Object.entries(got)) assert.equal(dirty, 0, name);
  assert.equal(Object.keys(got).length, 9);
});

test('the stream equals one-shot WebCrypto AES-GCM for every size, cut and key length', async () => {
  const MIB = 1 << 20;
  // Cuts in bytes, cycled; the last crosses the GHASH module's 1 MiB input area.
  const cuts = [[16], [48], [4096], [48, 16, 4096, 32], [MIB + 48]];
  const failures = await page.run(async (helpersSrc, cuts) => {
    const h = eval(helpersSrc);
    const failures = [];
    const small = [0, 1, 15, 16, 17, 31, 32, 33];
    for (const keyLength of [128, 192, 256]) {
      const keys = await h.keys(h.random(keyLength / 8));
      for (const cut of cuts) {
        const piece = cut[0];
        const sizes = [...small, piece - 1, piece, piece + 1, 3 * piece + 5];
        for (const size of sizes) {
          const iv = h.random(12);
          const plaintext = h.random(size);
          const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, keys.gcm, plaintext));
          const ciphertext = sealed.subarray(0, size);
          const tag = sealed.subarray(size);
          const sealing = await h.runStream(keys.ctr, iv, plaintext, cut, false);
          const opening = await h.runStream(keys.ctr, iv, ciphertext, cut, true);
          const where = `AES-${keyLength}, cut ${cut.join('/')}, ${size} bytes`;
          if (!h.equal(sealing.output, ciphertext)) failures.push(`${where}: ciphertext`);
          if (!h.equal(sealing.tag, tag)) failures.push(`${where}: tag when encrypting`);
          if (!h.equal(opening.output, plaintext)) failures.push(`${where}: plaintext`);
          if (!h.equal(opening.tag, tag)) failures.push(`${where}: tag when decrypting`);
        }
      }
    }
    return failures;
  }, PAGE_HELPERS, cuts);
  assert.deepEqual(failures, []);
});

test('a changed ciphertext or tag byte no longer matches the tag the stream computes', async () => {
  const got = await page.run(async (helpersSrc) => {
    const h = eval(helpersSrc);
    const size = 5000;
    const keys = await h.keys(h.random(32));
    const iv = h.random(12);
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, keys.gcm, h.random(size)));
    const results = [];
    for (const offset of [0, 15, 16, 2500, size - 1, size, size + 15]) {
      const changed = sealed.slice();
      changed[offset] ^= 0x01;
      const opening = await h.runStream(keys.ctr, iv, changed.subarray(0, size), [4096], true);
      results.push({ offset, matches: h.equal(opening.tag, changed.subarray(size)) });
    }
    const intact = await h.runStream(keys.ctr, iv, sealed.subarray(0, size), [4096], true);
    return { results, intactMatches: h.equal(intact.tag, sealed.subarray(size)) };
  }, PAGE_HELPERS);
  assert.equal(got.intactMatches, true);
  for (const { offset, matches } of got.results) assert.equal(matches, false, `byte ${offset} changed`);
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
  const cases = await page.run(async (helpersSrc) => {
    const h = eval(helpersSrc);
    const keys = [h.random(16), h.unhex('80' + '00'.repeat(15)), h.unhex('ff'.repeat(16)), h.unhex('00'.repeat(15) + '01')];
    const cases = [];
    for (const key of keys) {
      for (const lengths of [[], [16], [32, 48], [16, 16, 16, 7], [200], [1, 0]]) {
        const ghash = await createGhash(key);
        const runs = lengths.map((n) => h.random(n));
        for (const run of runs) ghash.update(run);
        // Each short run is padded on its own, as the reference pads the whole.
        const padded = runs.map((run) => h.hex(run).padEnd(Math.ceil(run.length / 16) * 32, '0')).join('');
        cases.push({ key: h.hex(key), data: padded, digest: h.hex(ghash.digest()) });
      }
    }
    return cases;
  }, PAGE_HELPERS);
  for (const c of cases) assert.equal(c.digest, reference(c.key, c.data), `H ${c.key}, ${c.data.length / 2} bytes`);
});

test('the stream refuses an empty IV, a piece after a short one, overlapping calls and a second tag', async () => {
  const got = await page.run(async (helpersSrc) => {
    const h = eval(helpersSrc);
    const { ctr } = await h.keys(h.random(16));
    const attempt = async (fn) => {
      try {
        await fn();
        return 'accepted';
      } catch (e) {
        return 'refused';
      }
    };
    const emptyIv = await attempt(() => createGcmStream(ctr, new Uint8Array(0)));
    const oneShotEmptyIv = await attempt(async () => {
      const { gcm } = await h.keys(h.random(16));
      await crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(0), tagLength: 128 }, gcm, h.random(16));
    });
    const afterShort = await createGcmStream(ctr, h.random(12));
    await afterShort.update(h.random(20));
    const overlapping = await createGcmStream(ctr, h.random(12));
    const first = overlapping.update(h.random(64));
    const overlap = await attempt(() => overlapping.update(h.random(16)));
    await first;
    const twice = await createGcmStream(ctr, h.random(12));
    await twice.finish();
    return {
      emptyIv,
      oneShotEmptyIv,
      pieceAfterShort: await attempt(() => afterShort.update(h.random(16))),
      tagAfterShort: await attempt(() => afterShort.finish()),
      overlap,
      secondTag: await attempt(() => twice.finish()),
      pieceAfterTag: await attempt(() => twice.update(h.random(16))),
    };
  }, PAGE_HELPERS);
  assert.deepEqual(got, {
    emptyIv: 'refused',
    oneShotEmptyIv: 'refused',
    pieceAfterShort: 'refused',
    tagAfterShort: 'accepted',
    overlap: 'refused',
    secondTag: 'refused',
    pieceAfterTag: 'refused',
  });
});

test('deriveKey gives an unexportable AES-CTR key from the same PBKDF2 bytes as its AES-GCM key', async () => {
  const got = await page.run(async (helpersSrc) => {
    const h = eval(helpersSrc);
    const results = [];
    for (const keyLength of [128, 192, 256]) {
      const salt = h.random(16);
      const iv = h.random(12);
      const plaintext = h.random(100);
      const gcmKey = await deriveKey('pässwörd', salt, keyLength);
      const ctrKey = await deriveKey('pässwörd', salt, keyLength, 'AES-CTR');
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, gcmKey, plaintext));
      const stream = await h.runStream(ctrKey, iv, plaintext, [48], false);
      const joined = new Uint8Array([...stream.output, ...stream.tag]);
      results.push({
        algorithm: [gcmKey.algorithm.name, ctrKey.algorithm.name],
        length: ctrKey.algorithm.length,
        extractable: ctrKey.extractable,
        usages: [...ctrKey.usages].sort(),
        same: h.equal(joined, sealed),
      });
    }
    return results;
  }, PAGE_HELPERS);
  for (const [i, keyLength] of [128, 192, 256].entries()) {
    assert.deepEqual(got[i], {
      algorithm: ['AES-GCM', 'AES-CTR'], length: keyLength, extractable: false, usages: ['decrypt', 'encrypt'], same: true,
    });
  }
});
