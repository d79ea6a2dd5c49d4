// The whole road with the keyboard alone, in the real application: create a vault,
// save it, open it back, save the decrypted file, rename and delete its card; and how
// everything Tab reaches shows its focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startApp, tempDir, writeTempFile, waitForButtonIdle, eventually } from './app.mjs';
import { storedRecord } from '../page/page-spies.mjs';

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

const press = (...keys) =>
  app.driver
    .actions()
    .sendKeys(...keys)
    .perform();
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
    for (const type of ['click', 'cancel'])
      input.addEventListener(type, () => window.testPicker.push(type), { once: true });
  }, inputId);
  await press(key);
  assert.deepEqual(await eventually(app, () => window.testPicker.includes('cancel') && window.testPicker), [
    'click',
    'cancel',
  ]);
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
  // The open-limit chips are one radio group: Tab reaches the chosen one, the arrows choose.
  await tabTo('.max-open-option[data-value="0"]');
  await press(Key.ARROW_RIGHT, Key.ARROW_RIGHT);
  assert.equal(await focusIs('.max-open-option[data-value="3"]'), true);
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
  await eventually(app, ([s, name]) => document.querySelector(`${s} .win-fm-card__name`)?.textContent === name, [
    card,
    NEW_NAME,
  ]);
  assert.equal((await app.run((id) => dbGet(id), vault.id)).displayName, NEW_NAME);

  await tabTo(`${card} [data-role="delete"]`);
  await press(Key.ENTER);
  await eventually(app, () => document.activeElement?.id === 'modalCancelBtn');
  await press(Key.TAB);
  assert.equal(await focusIs('#modalConfirmBtn'), true);
  await press(Key.ENTER);
  await eventually(app, (s) => !document.querySelector(s), card);
  assert.deepEqual(await app.run(() => dbGetAll()), []);

  const log = await app.run(() =>
    JSON.parse(localStorage.getItem('vault-activity')).map((line) => line.replace(/^.* - /, '')),
  );
  assert.deepEqual(log, [
    `Eliminato vault ${NEW_NAME}`,
    `Rinominato ${ORIGINAL_NAME} in ${NEW_NAME}`,
    `Aperto vault ${ORIGINAL_NAME}`,
    `Creato vault per ${ORIGINAL_NAME}`,
  ]);
  assert.deepEqual(
    app.dialogs
      .shown()
      .filter((d) => d.dialog === 'save')
      .map((d) => [d.suggestedName, d.answer]),
    [
      [`${ORIGINAL_NAME}.vault`, vaultPath],
      [ORIGINAL_NAME, restored],
    ],
  );
});

const ACCENT = { light: 'rgb(0, 120, 212)', dark: 'rgb(96, 205, 255)' };

// Tab once round from where the focus is (the whole page, or inside an open dialog): each
// control reached and how it shows its focus, as its outline or, for a text field, its
// bottom border (its own, or its search box's).
async function focusRound() {
  const seen = [];
  for (let i = 0; i < 80; i++) {
    await press(Key.TAB);
    const step = await app.run(async () => {
      const el = document.activeElement;
      // Field borders change colour over 0.1 s: read them once the transitions have ended.
      await new Promise((r) => requestAnimationFrame(r));
      await Promise.all(
        document
          .getAnimations()
          .filter((a) => a instanceof CSSTransition)
          .map((a) => a.finished.catch(() => {})),
      );
      const style = getComputedStyle(el);
      const field = el.closest('.win-search, .win-fm-search') || el;
      return {
        name:
          el.id ||
          el.dataset.view ||
          el.dataset.panel ||
          el.dataset.toggleFor ||
          el.dataset.value ||
          el.dataset.role ||
          el.outerHTML.slice(0, 40),
        ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 ? style.outlineColor : null,
        border: getComputedStyle(field).borderBottomColor,
      };
    });
    if (seen.length && step.name === seen[0].name) break;
    seen.push(step);
  }
  return seen;
}

test('everything Tab reaches shows its focus in the accent of either theme', async () => {
  const id = 'focus-card';
  await app.run((record) => dbPut(record).then(() => renderFileManager()), storedRecord(id));
  assert.equal(await app.run(() => document.hasFocus()), true, 'the window holds the keyboard focus');
  const scenes = {
    create: () => switchView('create'),
    open: () => switchView('open'),
    filemanager: () => switchView('filemanager'),
    pdf: () => switchView('pdf'),
    'password dialog': () => passwordModal({ title: 'x', text: 'y', placeholder: 'z' }),
    confirmation: () => confirmModal({ title: 'x', text: 'y', danger: true }),
  };
  for (const theme of ['light', 'dark']) {
    for (const [scene, show] of Object.entries(scenes)) {
      await app.run(
        (theme, showSrc, id) => {
          closeModal();
          if (currentTheme !== theme) toggleTheme();
          document.activeElement?.blur();
          new Function(`return (${showSrc})()`)();
          return window.testWaitFor(() => document.querySelector(`#fmGrid .win-fm-card[data-id="${id}"]`));
        },
        theme,
        show.toString(),
        id,
      );
      const round = await focusRound();
      assert.ok(round.length > 1, `${theme} ${scene}: Tab reached ${round.length} controls`);
      const unmarked = round.filter((s) => s.ring !== ACCENT[theme] && s.border !== ACCENT[theme]);
      assert.deepEqual(unmarked, [], `${theme} ${scene}: controls without a focus state in the accent`);
    }
    // The card menu, opened from its button, shows the entry Up and Down move to.
    await app.run((s) => {
      closeModal();
      switchView('filemanager');
      document.querySelector(s).focus();
    }, `#fmGrid .win-fm-card[data-id="${id}"] [data-role="menu"]`);
    await press(Key.ENTER, Key.ARROW_DOWN);
    const entry = await app.run(() => {
      const style = getComputedStyle(document.activeElement);
      return { action: document.activeElement.dataset.action, ring: style.outlineColor, style: style.outlineStyle };
    });
    assert.deepEqual(entry, { action: 'download', ring: ACCENT[theme], style: 'solid' }, `${theme} card menu`);
    await app.run(() => closeContextMenu());
  }
});
