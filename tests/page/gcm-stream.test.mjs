import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

// The stream against this engine's one-shot AES-GCM where node's cannot stand in: IVs of any
// length (node's takes 12 to 128 bytes), and the wiping of key-derived data, which replaces
// the page's own functions. The rest of the stream is tested in node (tests/unit/).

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

// The plaintext of the GCM paper's test cases 3 to 6.
const P3 =
  'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255';

// The GCM paper's test cases 5 and 6: an IV of 8 and of 60 bytes, with additional data,
// which changes the tag but not the ciphertext.
const AAD = 'feedfacedeadbeeffeedfacedeadbeefabaddad2';
const P5 = P3.slice(0, 120);
const LONG_IV_VECTORS = [
  // [case, IV, ciphertext, tag with the additional data]
  [
    5,
    'cafebabefacedbad',
    '61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598',
    '3612d2e79e3b0785561be14aaca2fccb',
  ],
  [
    6,
    '9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b',
    '8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5',
    '619cc5aefffe0bfa462af43c1699d050',
  ],
];

test('with an IV of any other length than 12 bytes the stream gives the published ciphertexts and the tags of one-shot WebCrypto', async () => {
  const got = await page.run(
    async (helpersSrc, vectors, key, plaintext, aad) => {
      const h = eval(helpersSrc);
      const keys = await h.keys(h.unhex(key));
      const input = h.unhex(plaintext);
      const published = [];
      for (const [name, iv] of vectors) {
        const ivBytes = h.unhex(iv);
        const withAad = new Uint8Array(
          await crypto.subtle.encrypt(
            { name: 'AES-GCM', iv: ivBytes, additionalData: h.unhex(aad), tagLength: 128 },
            keys.gcm,
            input,
          ),
        );
        const sealed = new Uint8Array(
          await crypto.subtle.encrypt({ name: 'AES-GCM', iv: ivBytes, tagLength: 128 }, keys.gcm, input),
        );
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
            const sealed = new Uint8Array(
              await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, gcm, plain),
            );
            const sealing = await h.runStream(ctr, iv, plain, [48, 16], false);
            const opening = await h.runStream(ctr, iv, sealed.subarray(0, size), [4096], true);
            const expected = [h.hex(sealed.subarray(0, size)), h.hex(sealed.subarray(size))];
            if (
              h.hex(sealing.output) !== expected[0] ||
              h.hex(sealing.tag) !== expected[1] ||
              !h.equal(opening.output, plain) ||
              h.hex(opening.tag) !== expected[1]
            )
              mismatches.push(`AES-${keyLength}, IV ${ivLength}, ${size} bytes`);
          }
        }
      }
      return { published, mismatches };
    },
    PAGE_HELPERS,
    LONG_IV_VECTORS,
    'feffe9928665731c6d6a8f9467308308',
    P5,
    AAD,
  );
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
      const dirty =
        memories.filter((m) => new Uint8Array(m.buffer).some((b) => b !== 0)).length +
        blocks.filter((b) => b.some((v) => v !== 0)).length;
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
      for (const [name, ciphertext] of [
        ['opened', text],
        ['not Base64 halfway', `${text.slice(0, 600)}#${text.slice(601)}`],
      ]) {
        await decryptVault(
          { ...record, ciphertext: VaultCiphertext.ofBase64Blob(new Blob([ciphertext])) },
          'wipe-pass-1',
        ).catch(() => {});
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
