// The portable form: the .vault writer, the reader and its scan of large files, and the
// road of a large file through pieces (made a few bytes long here).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  VAULT_FIELDS,
  VAULT_ROAD,
  VaultCiphertext,
  arrayBufferToBase64,
  base64ToArrayBuffer,
  decryptVault,
  deriveKey,
  encryptVault,
  escapeSafeEnd,
  firstControlByte,
  readVaultFile,
  root,
  sameBytes,
  t,
  vaultToJsonBlob,
} from './page-modules.mjs';

// Made once by encryptVault and kept: old vaults must keep opening.
const FIXTURE = path.join(root, 'tests/fixtures/known-password.vault');
const FIXTURE_PASSWORD = 'cavallo corretto · batteria';
const FIXTURE_PLAINTEXT = 'Contenuto di prova: àèìòù — 🔒\nseconda riga\n';

test('the .vault file is the compact UTF-8 JSON of the record, byte for byte', async () => {
  const made = await encryptVault(new File(['x'], 'a "quoted" \\ name\n\t\u2028 è 🔒.txt'), 'pw-123456', {
    expiresAt: '2999-01-01T00:00:00.000Z',
    maxOpens: 3,
  });
  const records = [
    made,
    { ...made, expiresAt: null, extra: { nested: [1, 'two', null] }, dropped: undefined },
    { ...made, ciphertext: `${made.ciphertext.slice(0, 4)}\n${made.ciphertext.slice(4)}` },
    { ...made, ciphertext: 'not "Base64"' },
    { fileName: undefined, ciphertext: undefined },
  ];
  for (const [i, record] of records.entries()) {
    const blob = vaultToJsonBlob(record);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    assert.equal(blob.type, 'application/json', `record ${i}`);
    assert.ok(sameBytes(bytes, new TextEncoder().encode(JSON.stringify(record))), `record ${i}`);
  }
  assert.ok(
    (await vaultToJsonBlob(made).text()).includes(
      '"expiresAt":"2999-01-01T00:00:00.000Z","maxOpens":3,"openCount":0,"salt":"',
    ),
  );
});

test('the kept vault file still opens with its password and serialises to the same bytes', async () => {
  const text = fs.readFileSync(FIXTURE, 'utf8');
  const record = JSON.parse(text);
  const opened = await decryptVault(record, FIXTURE_PASSWORD);
  assert.equal(new TextDecoder().decode(opened.fileBytes), FIXTURE_PLAINTEXT);
  assert.equal(opened.blob.type, 'text/plain');
  assert.equal(await vaultToJsonBlob(record).text(), text, 'serialising the parsed file gives its bytes back');
  const wrong = await decryptVault(record, `${FIXTURE_PASSWORD}x`).then(
    () => 'opened',
    (e) => e.message,
  );
  assert.equal(wrong, t('open.errorWrongPassword'));
});

test('a file made in pieces is the .vault of one WebCrypto call, and opens back from the file in pieces', async () => {
  const piece = 96;
  const defaults = { ...VAULT_ROAD };
  Object.assign(VAULT_ROAD, { pieceBytes: piece, oneShotMaxBytes: -1 });
  try {
    // Each size on its own, side by side (the key derivation takes long).
    const sizes = [0, 1, piece - 1, piece, piece + 1, 3 * piece, 3 * piece + 17, 1000];
    const road = async (size) => {
      const bytes = new Uint8Array(size).map((_, i) => (i * 7 + (i >> 8) + 3) & 255);
      const record = await encryptVault(new File([bytes], 'road.bin', { type: 'text/plain' }), 'road-pass-1', {
        keyLength: size % 2 ? 128 : 256,
      });
      const vaultFile = vaultToJsonBlob(record);
      const text = await vaultFile.text();
      const parsed = JSON.parse(text);
      // The same salt, IV and key through one AES-GCM call give the same Base64 text.
      const key = await deriveKey('road-pass-1', base64ToArrayBuffer(parsed.salt), parsed.keyLength);
      const oneShot = await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv: base64ToArrayBuffer(parsed.iv), tagLength: 128 },
        key,
        bytes,
      );
      const read = await readVaultFile(new File([vaultFile], 'road.vault'));
      const opened = await decryptVault(read, 'road-pass-1');
      const fromStore = await decryptVault({ ...read, ciphertext: parsed.ciphertext }, 'road-pass-1');
      const where = `${size} bytes`;
      assert.ok(!VaultCiphertext.of(record.ciphertext).opensInOneCall, `${where}: made in pieces`);
      assert.ok(!VaultCiphertext.of(read.ciphertext).opensInOneCall, `${where}: read in pieces`);
      assert.equal(text, JSON.stringify(parsed), where);
      assert.equal(parsed.ciphertext, arrayBufferToBase64(oneShot), where);
      assert.deepEqual(Object.keys(read), VAULT_FIELDS, where);
      assert.ok(sameBytes(new Uint8Array(await opened.blob.arrayBuffer()), bytes), `${where}: opened`);
      assert.equal(opened.blob.type, 'text/plain', where);
      assert.ok(sameBytes(opened.fileBytes, bytes.subarray(0, 400)), `${where}: head`);
      assert.ok(sameBytes(new Uint8Array(await fromStore.blob.arrayBuffer()), bytes), `${where}: from the store`);
    };
    await Promise.all(sizes.map(road));
  } finally {
    Object.assign(VAULT_ROAD, defaults);
  }
});

test('a control character is found wherever it lies in a run, four bytes at a time or one by one', () => {
  const misses = [];
  const bytes = new Uint8Array(160);
  const words = new Uint32Array(bytes.buffer);
  for (const control of [0x00, 0x09, 0x0a, 0x1f]) {
    for (let at = 0; at < bytes.length; at++) {
      for (const [from, to] of [
        [0, 160],
        [1, 159],
        [3, 70],
        [at, at + 1],
        [Math.max(0, at - 66), Math.min(160, at + 67)],
      ]) {
        bytes.fill(0x41);
        // Bytes just above the range, and with the top bit set, are no control characters.
        bytes.fill(0x20, 0, 8);
        bytes.fill(0xa0, 150);
        bytes[at] = control;
        const expected = at >= from && at < to ? at : -1;
        if (firstControlByte(bytes, words, from, to) !== expected) misses.push([control, at, from, to]);
      }
    }
  }
  assert.deepEqual(misses, []);
});

test('a piece of JSON string content ends before an escape that it would cut, after runs of escaped backslashes', () => {
  const cases = [
    // [content, where a piece of it may end]
    ['AB', 2],
    ['AB\\', 2],
    ['AB\\\\', 4],
    ['AB\\\\\\', 4],
    ['AB\\\\\\\\', 6],
    ['AB\\u00', 2],
    ['AB\\u0041', 2],
    ['A\\u0041B', 8],
    ['\\'.repeat(1000), 1000],
    ['\\'.repeat(1001), 1000],
    [`\\${'\\'.repeat(2000)}n`, 2000],
  ];
  assert.deepEqual(
    cases.map(([text]) => escapeSafeEnd(new TextEncoder().encode(text))),
    cases.map(([, end]) => end),
  );
});
