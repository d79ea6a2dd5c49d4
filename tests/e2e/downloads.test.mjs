// The web view's own downloads in the real application: the PDF recap goes
// through the native save dialog and nowhere else; a cancelled dialog writes nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle } from './app.mjs';

const PASSWORD = 'Recap-road-pass-3';
const outDir = tempDir('out');
const home = tempDir('home');
let app;

before(async () => {
  // A home of its own shows that nothing lands in a default download folder.
  process.env.HOME = home;
  app = await startApp({ dataHome: tempDir('data') });
  await app.pickFiles('fileInput', writeTempFile('quarterly notes.txt', 'figures'));
  await typeInto(app, 'password', PASSWORD);
  await typeInto(app, 'confirmPassword', PASSWORD);
  await click(app, '#createVaultBtn');
  await waitForButtonIdle(app, 'createVaultBtn');
});
after(() => app?.close());

const downloadDialogs = () => app.dialogs.shown().filter((d) => d.dialog === 'save');

function pdfsBelow(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((name) => name.endsWith('.pdf'));
}

test('the recap is saved where the dialog says, and a box says where', async () => {
  const target = path.join(outDir, 'my recap.pdf');
  fs.writeFileSync(target, 'an older recap');
  app.dialogs.answerNext(target);
  await click(app, '#downloadRecapPdfBtn');
  const [message] = await app.dialogs.waitFor('message', 1);
  assert.deepEqual(message, { dialog: 'message', title: 'drevanto', message: `File salvato con successo:\n\n${target}` });
  assert.deepEqual(downloadDialogs(), [{ dialog: 'save', suggestedName: 'quarterly-notes.txt-recap.pdf', answer: target }]);
  assert.equal(fs.readFileSync(target, 'latin1').slice(0, 5), '%PDF-');
  assert.deepEqual(pdfsBelow(home), []);
});

test('a cancelled recap dialog writes nothing and says nothing', async () => {
  app.dialogs.answerNext(null);
  await click(app, '#downloadRecapPdfBtn');
  await app.dialogs.waitFor('save', 2);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(downloadDialogs()[1].answer, null);
  assert.equal(app.dialogs.messages().length, 1);
  assert.deepEqual(fs.readdirSync(outDir), ['my recap.pdf']);
  assert.deepEqual(pdfsBelow(home), []);
});
