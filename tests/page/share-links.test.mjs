import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { installTestHost } from './workflow-fixtures.mjs';

const NOT_FOUND = 'Il vault condiviso non è presente su questo dispositivo.';

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
});
after(() => page?.close());

// Waits until the readings of the store that the start-up began have ended: a write
// transaction starts only once every earlier one on the store has ended.
const startUpRead = () =>
  page.run(() =>
    runTransaction(ALL_STORES, 'readwrite', (tx, done) => (tx.objectStore(STORE_NAME).count().onsuccess = done)),
  );

// Loads the page at `pathAndQuery` and reports, once the start-up has settled, the view,
// the toasts and the password dialog.
async function loadAndSettle(pathAndQuery) {
  await page.reload(pathAndQuery);
  await installTestHost(page);
  await startUpRead();
  return page.run(async () => {
    // A link to a stored vault asks for its password a moment after the file manager shows.
    if (document.querySelector('.win-view.is-active').dataset.view === 'filemanager') {
      await window.testWaitFor(() => document.getElementById('modalPasswordInput'));
    }
    return {
      view: document.querySelector('.win-view.is-active').dataset.view,
      toasts: window.testToasts(),
      dialogText: document.querySelector('#modalRoot .win-modal__text')?.textContent ?? null,
      dialogInput: !!document.getElementById('modalPasswordInput'),
    };
  });
}

async function storeVault(name) {
  return page.run(async (name) => {
    const record = await encryptVault(new File(['shared'], name, { type: 'text/plain' }), 'secret-1', {
      expiresAt: null,
      maxOpens: 0,
      keyLength: 256,
    });
    await dbPut({ ...record, displayName: name, savedAt: new Date().toISOString() });
    return record.id;
  }, name);
}

test('a share link is the page address with only "v", form-encoded, whatever the page was loaded with', async () => {
  await page.reload('/index.html?x=1&v=old#frag');
  const links = await page.run(() => ['abc-123', 'a b/c?d&e=f#g', 'é*-._~'].map((id) => buildShareLink(id)));
  assert.deepEqual(links, [
    `${page.base}/index.html?v=abc-123`,
    `${page.base}/index.html?v=a+b%2Fc%3Fd%26e%3Df%23g`,
    `${page.base}/index.html?v=%C3%A9*-._%7E`,
  ]);
});

test("a link to a stored vault shows the file manager, then asks for that vault's password", async () => {
  await page.reload('/index.html');
  const id = await storeVault('shared.txt');
  const shown = await loadAndSettle(`/index.html?v=${id}`);
  assert.deepEqual(shown, { view: 'filemanager', toasts: [], dialogText: 'Vault: shared.txt', dialogInput: true });
});

test('only the first "v" counts; other parameters and the fragment are ignored', async () => {
  await page.reload('/index.html');
  const id = await storeVault('first.txt');
  const cases = [
    { query: `?v=${id}&v=missing`, view: 'filemanager' },
    { query: `?other=1&v=${id}#v=missing`, view: 'filemanager' },
    { query: `?v=missing&v=${id}`, view: 'create', toasts: [NOT_FOUND] },
    { query: `?x=1#v=${id}`, view: 'create', toasts: [] },
    { query: '?v=', view: 'create', toasts: [] },
  ];
  for (const c of cases) {
    const shown = await loadAndSettle(`/index.html${c.query}`);
    assert.equal(shown.view, c.view, c.query);
    assert.deepEqual(shown.toasts, c.toasts ?? [], c.query);
    assert.equal(shown.dialogInput, c.view === 'filemanager', c.query);
  }
});

test('a link to a vault missing from this device shows one error toast and keeps the create view', async () => {
  const shown = await loadAndSettle('/index.html?v=00000000-0000-4000-8000-000000000000');
  assert.deepEqual(shown, { view: 'create', toasts: [NOT_FOUND], dialogText: null, dialogInput: false });
  const kind = await page.run(() => document.querySelector('#toastRoot .win-toast').className);
  assert.match(kind, /is-error/);
});

test('start-up applies the stored theme and language and draws the preset, the log and the file count', async () => {
  await page.reload('/index.html');
  await page.run(async () => {
    await dbClear();
    localStorage.setItem('vault-theme', 'dark');
    localStorage.setItem('vault-lang', 'en');
    localStorage.setItem('vault-activity', JSON.stringify(['1/1/2026, 1:00:00 PM - Created vault for a.txt']));
  });
  await storeVault('one.txt');
  await storeVault('two.txt');
  await page.reload('/index.html');
  try {
    await startUpRead();
    const state = await page.run(async () => {
      return {
        theme: document.documentElement.dataset.theme,
        lang: document.documentElement.lang,
        createTitle: document.querySelector('[data-i18n="create.button"]').textContent,
        badge: document.getElementById('securityLevelLabel').textContent,
        encryption: document.getElementById('statusEncryption').textContent,
        desc: document.getElementById('securityLevelDescription').textContent,
        log: document.getElementById('activityLogDesktop').textContent.trim(),
        count: document.getElementById('fmCount').textContent,
        statusCount: document.getElementById('statusFileCount').textContent,
      };
    });
    assert.deepEqual(state, {
      theme: 'dark',
      lang: 'en',
      createTitle: 'Create vault',
      badge: 'AES-256-GCM',
      encryption: 'AES-256-GCM',
      desc: 'AES-256-GCM offers maximum protection and is recommended for important files.',
      log: '1/1/2026, 1:00:00 PM - Created vault for a.txt',
      count: '2',
      statusCount: '2',
    });
  } finally {
    await page.run(() => localStorage.clear());
  }
});
