// The portable form: the .vault writer, and a kept .vault that must keep opening.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { decryptVault, encryptVault, root, sameBytes, t, vaultToJsonBlob } from './page-modules.mjs';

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
