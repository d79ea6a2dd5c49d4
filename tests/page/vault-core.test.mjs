// The engine's own Base64 (Uint8Array toBase64 / fromBase64), which the page uses where it has
// it. The portable road and the rest of the vault core run in node (tests/unit/).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { BASE64_ACCEPTED, BASE64_REJECTED, patternBytes } from '../fixtures/records.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

test('native Base64 encoding equals the one-piece encoding at every piece boundary, of a buffer or a view', async () => {
  const lengths = [0, 1, 2, 3, 4, 5, 32767, 32768, 32769, 98303, 98304, 98305, 2 * 98304 + 1, 300000];
  const got = await page.run(
    (lengths, patternSrc) => {
      const pattern = eval(`(${patternSrc})`);
      return {
        hasNative: typeof Uint8Array.prototype.toBase64 === 'function',
        native: lengths.map((n) => arrayBufferToBase64(pattern(n).buffer)),
        view: arrayBufferToBase64(new Uint8Array(pattern(10).buffer, 3, 5)),
      };
    },
    lengths,
    patternBytes.toString(),
  );
  assert.equal(got.hasNative, true);
  assert.deepEqual(
    got.native,
    lengths.map((n) => Buffer.from(patternBytes(n)).toString('base64')),
  );
  assert.equal(got.view, Buffer.from(patternBytes(10).subarray(3, 8)).toString('base64'));
});

test('native Base64 decoding is forgiving about white space and padding and rejects everything else', async () => {
  const accepted = BASE64_ACCEPTED;
  const rejected = BASE64_REJECTED;
  const texts = [...accepted.map(([text]) => text), ...rejected];
  const got = await page.run(
    (texts) => ({
      hasNative: typeof Uint8Array.fromBase64 === 'function',
      results: texts.map((text) => {
        try {
          return { bytes: arrayBufferToBase64(base64ToArrayBuffer(text)) };
        } catch (e) {
          return { error: e.name, message: e.message };
        }
      }),
    }),
    texts,
  );
  assert.equal(got.hasNative, true);
  accepted.forEach(([text, bytes], i) => assert.deepEqual(got.results[i], { bytes }, JSON.stringify(text)));
  rejected.forEach((text, i) => {
    const result = got.results[accepted.length + i];
    assert.ok(result.error && result.message, `rejects ${JSON.stringify(text)}: ${JSON.stringify(result)}`);
  });
});
