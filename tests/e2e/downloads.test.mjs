// The web view's own downloads in the real application: the PDF recap goes
// through the native save dialog and nowhere else; a cancelled dialog writes nothing
// and says nothing, a failed download says why in a native box.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

// Clicks the recap button and waits until the download it starts has ended: the file is
// written, or not, and any box the host shows for it has been shown.
async function downloadRecap() {
  const ended = app.dialogs.downloadsEnded();
  await click(app, '#downloadRecapPdfBtn');
  await app.dialogs.waitForDownloads(ended + 1);
}

test("the recap is saved where the dialog says, with no box of the host's own", async () => {
  const target = path.join(outDir, 'my recap.pdf');
  fs.writeFileSync(target, 'an older recap');
  app.dialogs.answerNext(target);
  await downloadRecap();
  assert.deepEqual(app.dialogs.messages(), []);
  assert.deepEqual(downloadDialogs(), [
    { dialog: 'save', suggestedName: 'quarterly-notes.txt-recap.pdf', answer: target },
  ]);
  assert.equal(fs.readFileSync(target, 'latin1').slice(0, 5), '%PDF-');
  assert.deepEqual(pdfsBelow(home), []);
});

test('a cancelled recap dialog writes nothing and says nothing', async () => {
  app.dialogs.answerNext(null);
  await downloadRecap();
  assert.equal(downloadDialogs()[1].answer, null);
  assert.equal(app.dialogs.messages().length, 0);
  assert.deepEqual(fs.readdirSync(outDir), ['my recap.pdf']);
  assert.deepEqual(pdfsBelow(home), []);
});

// A disk full by construction: a small tmpfs filled up before the download, where this user
// may mount one.
function fullDisk() {
  const dir = tempDir('full');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', dir], { stdio: 'ignore' });
  } catch {
    return null;
  }
  try {
    fs.writeFileSync(path.join(dir, 'filler'), Buffer.alloc(1024 * 1024));
  } catch {
    // full now
  }
  return dir;
}

test('a recap that cannot be written is reported with its reason in one box', async (t) => {
  const disk = fullDisk();
  t.after(() => disk && execFileSync('umount', [disk]));
  const cases = [
    ['missing folder', path.join(tempDir('gone'), 'missing', 'recap.pdf'), 'No such file or directory'],
    ...(disk ? [['full disk', path.join(disk, 'recap.pdf'), 'No space left on device']] : []),
  ];
  for (const [name, target, reason] of cases) {
    const boxes = app.dialogs.messages().length;
    app.dialogs.answerNext(target);
    await downloadRecap();
    const [box] = app.dialogs.messages().slice(boxes);
    assert.equal(box?.title, 'drevanto', name);
    assert.equal(box.message, `Salvataggio non riuscito:\n\n${target}\n\n${reason}`, name);
    assert.equal(app.dialogs.messages().length, boxes + 1, `${name}: one box`);
    assert.equal(fs.existsSync(target), false, name);
  }
});
