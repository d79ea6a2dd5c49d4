// Saving in pieces through the real host: small pieces, so that a small vault takes several.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Pieces-pass-4';
const PIECE = 4096;
const outDir = tempDir('out');
let app;

before(async () => {
  app = await startApp({ dataHome: tempDir('data') });
  // Counts the pieces each save sends, through the page's own host file operations.
  await app.run((piece) => {
    Object.assign(HOST_WRITE, { wholeBodyMaxBytes: piece, pieceBytes: piece, piecesInFlight: 3 });
    window.testPieceOffsets = [];
    const hostFileApis = window.getHostFileApis;
    window.getHostFileApis = () => {
      const apis = hostFileApis();
      const writePiece = apis.fsApi.writePiece;
      apis.fsApi.writePiece = (id, offset, bytes) => {
        window.testPieceOffsets.push(offset);
        return writePiece(id, offset, bytes);
      };
      return apis;
    };
  }, PIECE);
});
after(() => app?.close());

test('a vault saved in several pieces replaces the old file byte for byte and leaves nothing beside it', async () => {
  await app.pickFiles('fileInput', writeTempFile('pieces.bin', crypto.randomBytes(5 * PIECE)));
  await typeInto(app, 'password', PASSWORD);
  await typeInto(app, 'confirmPassword', PASSWORD);
  await click(app, '#createVaultBtn');
  await waitForButtonIdle(app, 'createVaultBtn');

  const target = path.join(outDir, 'pieces è.vault');
  fs.writeFileSync(target, 'an older file, to be replaced');
  app.dialogs.answerNext(target);
  await click(app, '#downloadVaultBtn');
  await eventually(app, (text) => window.testToasts().includes(text), `File salvato in: ${target}`);

  const expected = await app.run(() => currentVaultBlob.text());
  assert.ok(expected.length > 6 * PIECE);
  assert.equal(fs.readFileSync(target, 'utf8'), expected);
  const offsets = await app.run(() => window.testPieceOffsets.slice().sort((a, b) => a - b));
  assert.deepEqual(
    offsets,
    Array.from({ length: Math.ceil(expected.length / PIECE) }, (_, i) => i * PIECE),
  );
  assert.deepEqual(fs.readdirSync(outDir), ['pieces è.vault']);
  assert.deepEqual(await app.dialogs.waitFor('message', 1), [
    { dialog: 'message', title: 'drevanto', message: `File salvato con successo:\n\n${target}` },
  ]);
});
