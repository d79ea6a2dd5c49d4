// Base64 without the engine's own codec.
// The engine's built-ins (Uint8Array toBase64 / fromBase64) are tested in WebKit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE64_ACCEPTED,
  BASE64_REJECTED,
  arrayBufferToBase64,
  base64Of,
  decodeBase64Portable,
  patternBytes,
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
  const accepted = BASE64_ACCEPTED;
  const rejected = BASE64_REJECTED;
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
