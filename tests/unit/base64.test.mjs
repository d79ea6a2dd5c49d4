// Base64 without the engine's own codec, in pieces, and as bytes by our WebAssembly module.
// The engine's built-ins (Uint8Array toBase64 / fromBase64) are tested in WebKit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  arrayBufferToBase64,
  base64Of,
  base64ToArrayBuffer,
  createBase64Codec,
  createBase64PieceDecoder,
  decodeBase64Portable,
  patternBytes,
  randomBytes,
  sameBytes,
} from './page-modules.mjs';

// Runs `work` with the engine's own Base64 set aside, as on an engine without it (node 20
// has none; a later node may).
function withoutNativeBase64(work) {
  const saved = [
    [Uint8Array.prototype, 'toBase64'],
    [Uint8Array, 'fromBase64'],
  ].map(([owner, name]) => [owner, name, Object.getOwnPropertyDescriptor(owner, name)]);
  for (const [owner, name] of saved) delete owner[name];
  try {
    return work();
  } finally {
    for (const [owner, name, descriptor] of saved) if (descriptor) Object.defineProperty(owner, name, descriptor);
  }
}

test('Base64 encoding without native Base64 equals the one-piece encoding at every piece boundary', () => {
  const lengths = [0, 1, 2, 3, 4, 5, 32767, 32768, 32769, 98303, 98304, 98305, 2 * 98304 + 1, 300000];
  const got = withoutNativeBase64(() => ({
    portable: lengths.map((n) => arrayBufferToBase64(patternBytes(n).buffer)),
    view: arrayBufferToBase64(new Uint8Array(patternBytes(10).buffer, 3, 5)),
  }));
  assert.deepEqual(
    got.portable,
    lengths.map((n) => base64Of(patternBytes(n))),
  );
  assert.equal(got.view, base64Of(patternBytes(10).subarray(3, 8)));
});

test('Base64 decoding without native Base64 is forgiving about white space and padding and rejects everything else', () => {
  const accepted = [
    // [text, the bytes as canonical Base64]
    ['', ''],
    ['AQID', 'AQID'],
    ['AQI=', 'AQI='],
    ['AQI', 'AQI='],
    ['AQ==', 'AQ=='],
    ['AQ', 'AQ=='],
    ['AQ\nID\r\nBA==', 'AQIDBA=='],
    [' A Q\tI D\f', 'AQID'],
    ['+/+/', '+/+/'],
    ['AR==', 'AQ=='],
  ];
  const rejected = ['A', 'AQIDB', 'AQ-_', 'AQ_D', 'AQ=', 'AQI==', 'AQ===', 'AQ==AQ==', '=', '%%%%', 'AQ\u00a0D'];
  const attempt = (text) => {
    try {
      return { bytes: base64Of(decodeBase64Portable(text)) };
    } catch (e) {
      return { error: e.name, message: e.message };
    }
  };
  for (const [text, bytes] of accepted) assert.deepEqual(attempt(text), { bytes }, JSON.stringify(text));
  for (const text of rejected) {
    const result = attempt(text);
    assert.ok(result.error && result.message, `rejects ${JSON.stringify(text)}: ${JSON.stringify(result)}`);
  }
});

test('Base64 decoded in pieces gives the bytes and the refusals of decoding the whole text', async () => {
  const codec = await createBase64Codec();
  const texts = [
    '',
    'AQID',
    'AQIDBA==',
    'AQIDBA',
    'AQ ID\r\nBA =\n=',
    'AQIDBAU',
    'A',
    'AQ==AQ==',
    'AQ=A',
    'AQ-_',
    'AQI==',
    `${'QUJD'.repeat(30)}RA==`,
  ];
  const whole = (text) => {
    try {
      return arrayBufferToBase64(base64ToArrayBuffer(text));
    } catch {
      return 'refused';
    }
  };
  // As text, as raw JSON string content, or as the bytes of that content (decoded by
  // our own code where it can).
  const pieced = (text, size, mode) => {
    try {
      const decoder = createBase64PieceDecoder(mode === 'bytes' ? codec : null);
      const parts = [];
      for (let i = 0; i < text.length; i += size) {
        const piece = text.slice(i, i + size);
        parts.push(
          mode === 'bytes' ? decoder.pushBytes(new TextEncoder().encode(piece)) : decoder.push(piece, mode === 'raw'),
        );
      }
      parts.push(decoder.end());
      return arrayBufferToBase64(Buffer.concat(parts));
    } catch {
      return 'refused';
    }
  };
  const sizes = [1, 3, 4, 8];
  for (const text of texts) {
    const expected = whole(text);
    assert.deepEqual(
      sizes.map((size) => pieced(text, size, 'text')),
      [expected, expected, expected, expected],
      JSON.stringify(text),
    );
    assert.deepEqual(
      sizes.map((size) => pieced(text, size, 'bytes')),
      sizes.map((size) => pieced(text, size, 'raw')),
      JSON.stringify(text),
    );
  }
});

test('Base64 made as bytes gives the published vectors and the reference text for every length, and decodes back', async () => {
  const codec = await createBase64Codec();
  // The encoded bytes as text, one character each.
  const text = (...chunks) => {
    const encoded = codec.encode(...chunks);
    return Buffer.from(encoded.buffer, encoded.byteOffset, encoded.length).toString('latin1');
  };
  const ascii = (s) => new TextEncoder().encode(s);
  const decoded = (s) => {
    const bytes = codec.decodeGroups(ascii(s));
    return bytes && Array.from(bytes);
  };
  const vectors = [];
  for (const s of ['', 'f', 'fo', 'foo', 'foob', 'fooba', 'foobar']) vectors.push(text(ascii(s)));
  assert.deepEqual(vectors, ['', 'Zg==', 'Zm8=', 'Zm9v', 'Zm9vYg==', 'Zm9vYmE=', 'Zm9vYmFy']);
  assert.deepEqual(['', 'Zm9v', 'Zm9vYmFy'].map(decoded), [[], [102, 111, 111], [102, 111, 111, 98, 97, 114]]);
  // Every length mod 3 around small sizes and around several pieces of 16 MiB, the
  // larger ones last so the module's memory grows between calls; two chunks join.
  const sizes = [0, 1, 2, 3, 4, 5, 6, 255, 256, 257, 3 * 2 ** 24 - 1, 3 * 2 ** 24, 3 * 2 ** 24 + 1, 3 * 2 ** 24 + 2, 7];
  const mismatches = [];
  for (const size of sizes) {
    const bytes = randomBytes(size);
    const expected = base64Of(bytes);
    if (text(bytes) !== expected) mismatches.push(size);
    const groups = bytes.subarray(0, size - (size % 3));
    const back = codec.decodeGroups(ascii(base64Of(groups)));
    if (!back || !sameBytes(back, groups)) mismatches.push(`${size} decoded`);
    const cut = Math.floor(size / 2);
    if (text(bytes.subarray(0, cut), bytes.subarray(cut)) !== expected) mismatches.push(`${size} in two`);
  }
  const everyByte = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i * 85 + (i >> 8)) & 255);
  if (text(everyByte) !== base64Of(everyByte)) mismatches.push('every byte value');
  assert.deepEqual(mismatches, []);
  // Only whole groups of the alphabet decode; padding, white space, other characters
  // and a short group are left to the text decoder.
  assert.deepEqual(
    ['Zg==', 'Zm8=', 'Zm9', 'Zm9vZm9 ', 'Zm9\n', 'Zm9-', 'Zm9_', 'Zm\u00e9'].map(decoded),
    Array(8).fill(null),
  );
});
