// The way a user meets the application: create a vault and save it, open the
// saved file, restart, open from the file manager until the limit, cancel a save.
// The tests run in order and share one data home.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Road-test-pass-7';
const ORIGINAL = Buffer.concat([Buffer.from('quarterly figures\n'), Buffer.from([...Array(256).keys()])]);
const ORIGINAL_NAME = 'figures.bin';

const dataHome = tempDir('data');
const outDir = tempDir('out');
let app;
let vaultPath;
let vaultId;

before(async () => {
  app = await startApp({ dataHome });
});
after(() => app?.close());

const savedToast = (file) => `File salvato in: ${file}`;
const savedMessage = (file) => ({
  dialog: 'message',
  title: 'drevanto',
  message: `File salvato con successo:\n\n${file}`,
});

const saveDialogs = () => app.dialogs.shown().filter((d) => d.dialog === 'save');

async function waitForFile(file) {
  await eventually(app, (text) => window.testToasts().includes(text), savedToast(file));
}

// The local date-time text of a datetime-local input, `ms` from now.
function localDateTime(ms) {
  const d = new Date(Date.now() + ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

test('a vault created with AES-192, an expiry and 3 opens is saved as its compact JSON', async () => {
  await app.pickFiles('fileInput', writeTempFile(ORIGINAL_NAME, ORIGINAL));
  await typeInto(app, 'password', PASSWORD);
  await typeInto(app, 'confirmPassword', PASSWORD);
  // The slider goes to its middle step from the keyboard, as the user would move it.
  await app.driver.findElement(By.id('securityLevel')).sendKeys(Key.HOME, Key.ARROW_RIGHT);
  await app.run(
    (value) => {
      const input = document.getElementById('expiresAt');
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    localDateTime(2 * 3600e3),
  );
  await click(app, '.max-open-option[data-value="3"]');
  await click(app, '#createVaultBtn');
  await waitForButtonIdle(app, 'createVaultBtn');

  const created = await app.run(() => ({
    status: document.getElementById('createStatus').textContent,
    vault: lastVaultRecap.vault,
    json: JSON.stringify(lastVaultRecap.vault),
  }));
  assert.equal(created.status, 'Vault creato con successo.');
  assert.equal(created.vault.keyLength, 192);
  assert.equal(created.vault.maxOpens, 3);
  assert.equal(created.vault.openCount, 0);
  const expiresIn = Date.parse(created.vault.expiresAt) - Date.now();
  assert.ok(expiresIn > 3600e3 && expiresIn <= 2 * 3600e3, created.vault.expiresAt);
  vaultId = created.vault.id;

  vaultPath = path.join(outDir, 'my figures.vault');
  app.dialogs.answerNext(vaultPath);
  await click(app, '#downloadVaultBtn');
  await waitForFile(vaultPath);
  assert.equal(fs.readFileSync(vaultPath, 'utf8'), created.json);
  assert.deepEqual(saveDialogs(), [{ dialog: 'save', suggestedName: `${ORIGINAL_NAME}.vault`, answer: vaultPath }]);
  assert.deepEqual(await app.dialogs.waitFor('message', 1), [savedMessage(vaultPath)]);
});

test('the saved file opens with its password and the decrypted file is saved byte for byte', async () => {
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys('o').keyUp(Key.CONTROL).perform();
  await app.pickFiles('vaultInput', vaultPath);
  await typeInto(app, 'unlockPassword', PASSWORD);
  await click(app, '#openVaultBtn');
  await waitForButtonIdle(app, 'openVaultBtn');
  assert.equal(await app.run(() => document.getElementById('openStatus').textContent), 'Vault aperto correttamente.');

  const restored = path.join(outDir, 'restored.bin');
  app.dialogs.answerNext(restored);
  await click(app, '#downloadOpenBtn');
  await waitForFile(restored);
  assert.deepEqual(fs.readFileSync(restored), ORIGINAL);
  assert.equal(saveDialogs()[1].suggestedName, ORIGINAL_NAME);
  const stored = await app.run((id) => dbGet(id), vaultId);
  assert.equal(stored.openCount, 1);
  await eventually(app, () =>
    [...document.querySelectorAll('#fmGrid .win-fm-badge')].map((b) => b.textContent).includes('2 aperture rimaste'),
  );
});

test('after a restart the file manager, the language, the theme and the activity log are kept', async () => {
  await click(app, '#langSwitch');
  await click(app, '#themeToggle');
  const before = await app.run(() => ({
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme,
    log: JSON.parse(localStorage.getItem('vault-activity')),
  }));
  assert.equal(before.lang, 'en');
  assert.equal(before.theme, 'dark');
  assert.equal(before.log.length, 2);

  await app.close();
  app = await startApp({ dataHome });
  // Widened, the window shows the navigation rail.
  await app.driver.manage().window().setRect({ width: 1300, height: 800 });
  await click(app, '.win-nav__item[data-view="filemanager"]');
  const after = await eventually(app, () => {
    const cards = [...document.querySelectorAll('#fmGrid .win-fm-card')];
    if (cards.length === 0) return null;
    return {
      cards: cards.map((card) => ({
        name: card.querySelector('.win-fm-card__name').textContent,
        badges: [...card.querySelectorAll('.win-fm-badge')].map((b) => b.textContent),
      })),
      count: document.getElementById('fmCount').textContent,
      lang: document.documentElement.lang,
      langLabel: document.getElementById('langLabel').textContent,
      theme: document.documentElement.dataset.theme,
      log: JSON.parse(localStorage.getItem('vault-activity')),
    };
  });
  const expiryBadge = await app.run((id) => dbGet(id).then((r) => formatDate(r.expiresAt)), vaultId);
  assert.deepEqual(after.cards, [{ name: ORIGINAL_NAME, badges: [expiryBadge, '2 opens left', 'AES-192'] }]);
  assert.equal(after.count, '1');
  assert.equal(after.lang, 'en');
  assert.equal(after.langLabel, 'EN');
  assert.equal(after.theme, 'dark');
  assert.deepEqual(after.log, before.log);

  await click(app, '.win-nav__item[data-view="activity"]');
  const shown = await app.run(() =>
    [...document.querySelectorAll('#activityLogDesktop .win-activity-item')].map((el) => el.textContent),
  );
  assert.deepEqual(shown, before.log);
});

// Opens the card's vault from the file manager with the password dialog.
async function unlockFromCard() {
  await click(app, '.win-nav__item[data-view="filemanager"]');
  // The view switch redraws the grid without waiting, so a card found may be replaced before the click.
  for (let attempt = 1; ; attempt++) {
    try {
      await click(app, `#fmGrid .win-fm-card[data-id="${vaultId}"] [data-role="unlock"]`);
      break;
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || attempt === 5) throw e;
    }
  }
  await app.run(() => window.testWaitFor(() => document.getElementById('modalPasswordInput')));
  await typeInto(app, 'modalPasswordInput', PASSWORD);
  await click(app, '#modalConfirmBtn');
}

const openCount = () => app.run((id) => dbGet(id).then((r) => r.openCount), vaultId);

test('a cancelled save dialog writes nothing and shows no notice, and the open is still counted', async () => {
  app.dialogs.answerNext(null);
  await app.run(() => {
    document.getElementById('toastRoot').innerHTML = '';
  });
  await unlockFromCard();
  await app.dialogs.waitFor('save', 1);
  await eventually(app, () => window.testToasts().includes('Vault opened successfully.'));
  assert.deepEqual(saveDialogs(), [{ dialog: 'save', suggestedName: ORIGINAL_NAME, answer: null }]);
  assert.equal(await openCount(), 2);
  const toasts = await app.run(() => window.testToasts());
  assert.deepEqual(
    toasts.filter((t) => t.startsWith('File ')),
    [],
  );
  assert.deepEqual(app.dialogs.messages(), []);
  assert.deepEqual(fs.readdirSync(outDir).sort(), ['my figures.vault', 'restored.bin']);
});

test('the third open exhausts the limit and a fourth is refused inside the dialog', async () => {
  const third = path.join(outDir, 'third.bin');
  app.dialogs.answerNext(third);
  await unlockFromCard();
  await waitForFile(third);
  assert.deepEqual(fs.readFileSync(third), ORIGINAL);
  assert.equal(await openCount(), 3);
  await eventually(
    app,
    (id) => {
      const card = document.querySelector(`#fmGrid .win-fm-card[data-id="${id}"]`);
      return card && [...card.querySelectorAll('.win-fm-badge')].some((b) => b.textContent === 'Opens exhausted');
    },
    vaultId,
  );

  await unlockFromCard();
  const refusal = await eventually(app, () => {
    const line = document.getElementById('modalPasswordError');
    return line && !line.classList.contains('is-hidden') && line.textContent;
  });
  assert.equal(refusal, 'This vault has reached the maximum number of opens.');
  assert.equal(
    await app.run(() => Boolean(document.getElementById('modalPasswordInput'))),
    true,
    'the dialog stays open',
  );
  assert.equal(saveDialogs().length, 2);
  assert.equal(await openCount(), 3);
});
