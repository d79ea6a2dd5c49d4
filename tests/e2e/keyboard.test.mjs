// The whole road with the keyboard alone, in the real application: create a vault,
// save it, open it back, save the decrypted file, rename and delete its card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startApp, tempDir, writeTempFile, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Keys-only-pass-5';
const ORIGINAL = Buffer.from('typed, never clicked\n');
const ORIGINAL_NAME = 'notes.txt';
const NEW_NAME = 'keyboard notes';

const outDir = tempDir('out');
let app;

before(async () => {
  app = await startApp({ dataHome: tempDir('data') });
  // Widened, the window shows the navigation rail.
  await app.driver.manage().window().setRect({ width: 1300, height: 800 });
});
after(() => app?.close());

const press = (...keys) => app.driver.actions().sendKeys(...keys).perform();
const focusIs = (selector) => app.run((s) => document.activeElement === document.querySelector(s), selector);

// Presses Tab until `selector` has the focus, as a user looks for a control.
async function tabTo(selector) {
  for (let i = 0; i < 60; i++) {
    await press(Key.TAB);
    if (await focusIs(selector)) return;
  }
  throw new Error(`Tab never reached ${selector}`);
}

// `key` on the focused pick zone opens the picker, which the automation session answers
// "cancel"; the file is then chosen as the other tests choose files, and the focus goes back
// to the zone as it does when the desktop's picker closes.
async function pickWith(key, zone, inputId, file) {
  await app.run((id) => {
    window.testPicker = [];
    const input = document.getElementById(id);
    for (const type of ['click', 'cancel']) input.addEventListener(type, () => window.testPicker.push(type), { once: true });
  }, inputId);
  await press(key);
  assert.deepEqual(await eventually(app, () => window.testPicker.includes('cancel') && window.testPicker), ['click', 'cancel']);
  await app.pickFiles(inputId, file);
  await app.run((s) => document.querySelector(s).focus(), zone);
}

async function waitForFile(file) {
  await eventually(app, (text) => window.testToasts().includes(text), `File salvato in: ${file}`);
}

test('a vault is created, saved, opened, its file saved, and its card renamed and deleted by keyboard alone', async () => {
  await tabTo('#dropzone');
  await pickWith(Key.ENTER, '#dropzone', 'fileInput', writeTempFile(ORIGINAL_NAME, ORIGINAL));
  await tabTo('#password');
  await press(PASSWORD);
  await tabTo('#confirmPassword');
  await press(PASSWORD);
  await tabTo('#securityLevel');
  await press(Key.ARROW_LEFT);
  await tabTo('.max-open-option[data-value="3"]');
  await press(Key.SPACE);
  await tabTo('#createVaultBtn');
  await press(Key.ENTER);
  await waitForButtonIdle(app, 'createVaultBtn');
  const vault = await app.run(() => lastVaultRecap.vault);
  assert.equal(vault.fileName, ORIGINAL_NAME);
  assert.equal(vault.keyLength, 192);
  assert.equal(vault.maxOpens, 3);

  const vaultPath = path.join(outDir, 'notes.vault');
  app.dialogs.answerNext(vaultPath);
  await tabTo('#downloadVaultBtn');
  await press(Key.ENTER);
  await waitForFile(vaultPath);
  assert.deepEqual(JSON.parse(fs.readFileSync(vaultPath, 'utf8')), vault);

  await tabTo('.win-nav__item[data-view="open"]');
  await press(Key.ENTER);
  await tabTo('#dropzoneOpen');
  await pickWith(Key.SPACE, '#dropzoneOpen', 'vaultInput', vaultPath);
  await tabTo('#unlockPassword');
  await press(PASSWORD);
  await tabTo('#openVaultBtn');
  await press(Key.ENTER);
  await waitForButtonIdle(app, 'openVaultBtn');
  assert.equal(await app.run(() => document.getElementById('openStatus').textContent), 'Vault aperto correttamente.');
  const restored = path.join(outDir, 'restored.txt');
  app.dialogs.answerNext(restored);
  await tabTo('#downloadOpenBtn');
  await press(Key.ENTER);
  await waitForFile(restored);
  assert.deepEqual(fs.readFileSync(restored), ORIGINAL);

  const card = `#fmGrid .win-fm-card[data-id="${vault.id}"]`;
  await tabTo('.win-nav__item[data-view="filemanager"]');
  await press(Key.ENTER);
  await eventually(app, (s) => document.querySelector(s), card);
  await tabTo(`${card} [data-role="menu"]`);
  await press(Key.ENTER);
  assert.equal(await focusIs('.win-ctxmenu__item[data-action="open"]'), true, 'the menu took the focus');
  // Up from the first entry goes round to the last (delete), then to rename.
  await press(Key.ARROW_UP, Key.ARROW_UP);
  assert.equal(await focusIs('.win-ctxmenu__item[data-action="rename"]'), true);
  await press(Key.ENTER);
  await eventually(app, () => document.activeElement?.id === 'modalPromptInput');
  // The old name is selected: typing replaces it.
  await press(NEW_NAME, Key.ENTER);
  await eventually(app, ([s, name]) => document.querySelector(`${s} .win-fm-card__name`)?.textContent === name, [card, NEW_NAME]);
  assert.equal((await app.run((id) => dbGet(id), vault.id)).displayName, NEW_NAME);

  await tabTo(`${card} [data-role="delete"]`);
  await press(Key.ENTER);
  await eventually(app, () => document.activeElement?.id === 'modalCancelBtn');
  await press(Key.TAB);
  assert.equal(await focusIs('#modalConfirmBtn'), true);
  await press(Key.ENTER);
  await eventually(app, (s) => !document.querySelector(s), card);
  assert.deepEqual(await app.run(() => dbGetAll()), []);

  const log = await app.run(() => JSON.parse(localStorage.getItem('vault-activity')).map((line) => line.replace(/^.* - /, '')));
  assert.deepEqual(log, [`Eliminato vault ${NEW_NAME}`, `Rinominato ${ORIGINAL_NAME} in ${NEW_NAME}`, `Aperto vault ${ORIGINAL_NAME}`,
    `Creato vault per ${ORIGINAL_NAME}`]);
  assert.deepEqual(app.dialogs.shown().filter((d) => d.dialog === 'save').map((d) => [d.suggestedName, d.answer]),
    [[`${ORIGINAL_NAME}.vault`, vaultPath], [ORIGINAL_NAME, restored]]);
});
