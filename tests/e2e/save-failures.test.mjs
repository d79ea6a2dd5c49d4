// Saves that fail in the real application: onto a full disk (a small tmpfs, where this
// user may mount one) and into a folder that is not there. The user is told why, nothing
// claims a file, no second dialog opens, and nothing is left beside the target.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Full-disk-pass-5';
// 2 MiB of random bytes: a vault of about 2.7 MiB, on a disk of 1 MiB.
const FILE_BYTES = 2 * 1024 * 1024;
const fullDisk = tempDir('full-disk');
let mounted = false;
let app;

function mountSmallDisk() {
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', fullDisk], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  mounted = mountSmallDisk();
  app = await startApp({ dataHome: tempDir('data') });
  await app.pickFiles('fileInput', writeTempFile('rand.bin', crypto.randomBytes(FILE_BYTES)));
  await typeInto(app, 'password', PASSWORD);
  await typeInto(app, 'confirmPassword', PASSWORD);
  await click(app, '#createVaultBtn');
  await waitForButtonIdle(app, 'createVaultBtn');
  await app.run(() => {
    window.testDefaultWrite = { ...HOST_WRITE };
  });
});
after(async () => {
  await app?.close();
  if (mounted) execFileSync('umount', [fullDisk]);
});

const failures = [
  // [name, target, the reason's words, needs the small disk, the page's write limits]
  ['full disk, one body', () => path.join(fullDisk, 'rand.bin.vault'), 'No space left on device', true, {}],
  [
    'full disk, in pieces',
    () => path.join(fullDisk, 'rand.bin.vault'),
    'No space left on device',
    true,
    { wholeBodyMaxBytes: 256 * 1024, pieceBytes: 256 * 1024, piecesInFlight: 4 },
  ],
  [
    'missing folder',
    () => path.join(tempDir('gone'), 'missing', 'rand.bin.vault'),
    'No such file or directory',
    false,
    {},
  ],
];

for (const [name, target, reason, needsDisk, limits] of failures) {
  test(
    `a save that fails says why and claims nothing: ${name}`,
    { skip: needsDisk && !mounted && 'cannot mount a tmpfs here' },
    async () => {
      const chosen = target();
      const folder = path.dirname(chosen);
      const before = fs.existsSync(folder) ? fs.readdirSync(folder) : null;
      await app.run((limits) => {
        Object.assign(HOST_WRITE, window.testDefaultWrite, limits);
        document.getElementById('toastRoot').innerHTML = '';
      }, limits);
      const dialogsBefore = app.dialogs.shown().length;
      const boxesBefore = app.dialogs.messages().length;
      app.dialogs.answerNext(chosen);
      await click(app, '#downloadVaultBtn');
      await waitForButtonIdle(app, 'downloadVaultBtn');
      assert.equal(await app.run(() => document.getElementById('statusText').textContent), 'Errore', name);
      const toasts = await eventually(app, () => window.testToasts().length > 0 && window.testToasts());
      const [toast] = toasts;
      assert.equal(toasts.length, 1, name);
      assert.match(toast, /^Salvataggio non riuscito: /, name);
      assert.ok(toast.includes(reason), toast);
      const [box] = (await app.dialogs.waitFor('message', boxesBefore + 1)).slice(boxesBefore);
      assert.deepEqual(box, { dialog: 'message', title: 'drevanto', message: toast }, name);
      // One save dialog and one box: no browser download asked for a second place. The web
      // view's downloads ask in the order the page starts them, so once a download started
      // now has ended, one that the failed save started would have asked before it.
      const ended = app.dialogs.downloadsEnded();
      app.dialogs.answerNext(null);
      await app.run(() => legacyAnchorDownload(new Blob(['marker']), 'marker.txt'));
      await app.dialogs.waitForDownloads(ended + 1);
      const after = app.dialogs.shown().slice(dialogsBefore);
      assert.deepEqual(
        after.map((d) => d.dialog),
        ['save', 'message', 'save'],
        name,
      );
      assert.equal(after[2].suggestedName, 'marker.txt', name);
      if (before) assert.deepEqual(fs.readdirSync(folder), before, `${name}: nothing left beside the target`);
    },
  );
}
