import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import {
  installTestHost,
  resetPage,
  writeTempFile,
  typeInto,
  click,
  waitForButtonIdle,
  VAULT_FIELDS,
} from './workflow-fixtures.mjs';

const OPENED = 'Vault aperto correttamente.';
const BINARY = 'Contenuto binario. Scarica il file recuperato.';
const WRONG = 'Password errata o file corrotto.';

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
  await page.run(() => {
    // Encrypts `bytes` (an array of numbers or a text) into a vault; stores it when asked.
    window.testMakeVault = async ({
      content = 'hello',
      name = 'notes.txt',
      type = 'text/plain',
      password = 'secret-1',
      maxOpens = 0,
      expiresAt = null,
      store = false,
    } = {}) => {
      const body = typeof content === 'string' ? content : new Uint8Array(content);
      const record = await encryptVault(new File([body], name, { type }), password, {
        expiresAt,
        maxOpens,
        keyLength: 256,
      });
      if (store) await dbPut({ ...record, displayName: name, savedAt: new Date().toISOString() });
      return record;
    };
    // Picks `text` as the vault file, types the password, sets the keep box and opens.
    window.testOpen = async (text, password, keep = true) => {
      window.testPick('vaultInput', new File([text], 'picked.vault'));
      document.getElementById('unlockPassword').value = password;
      document.getElementById('openSaveToFileManager').checked = keep;
      document.getElementById('toastRoot').innerHTML = '';
      await openVault();
      await window.testWaitFor(window.testProgressHidden);
      const status = document.getElementById('openStatus');
      const preview = document.getElementById('openPreview');
      return {
        status: status.textContent,
        statusClass: status.className,
        previewHtml: preview.innerHTML,
        previewText: preview.textContent,
        previewBlock: preview.firstElementChild && preview.firstElementChild.tagName,
        downloadDisabled: document.getElementById('downloadOpenBtn').disabled,
        toasts: window.testToasts(),
      };
    };
  });
});
after(() => page?.close());
beforeEach(() => resetPage(page));

test('a vault created and saved from the interface opens from that file and gives the protected file back', async () => {
  const original = 'line one\nline two\n';
  await page.driver.findElement(By.id('fileInput')).sendKeys(writeTempFile('notes.txt', original));
  await typeInto(page, 'password', 'Round-trip-42');
  await typeInto(page, 'confirmPassword', 'Round-trip-42');
  await click(page, '#createVaultBtn');
  await waitForButtonIdle(page, 'createVaultBtn');
  await click(page, '#downloadVaultBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 1));
  const vaultFile = writeTempFile('notes.txt.vault', await page.run(() => window.testSavedText(0)));

  await page.run(() => switchView('open'));
  await page.driver.findElement(By.id('vaultInput')).sendKeys(vaultFile);
  await typeInto(page, 'unlockPassword', 'Round-trip-42');
  await click(page, '#openVaultBtn');
  await waitForButtonIdle(page, 'openVaultBtn');

  const state = await page.run(async () => {
    const stored = await dbGetAll();
    return {
      fileLine: document.getElementById('openFileName').textContent,
      status: document.getElementById('openStatus').textContent,
      statusClass: document.getElementById('openStatus').className,
      statusBar: document.getElementById('statusText').textContent,
      preview: document.querySelector('#openPreview pre').textContent,
      stored: stored.map((r) => ({
        openCount: r.openCount,
        lastOpenedAt: typeof r.lastOpenedAt,
        keys: Object.keys(r),
      })),
      log: JSON.parse(localStorage.getItem('vault-activity'))[0],
      toasts: window.testToasts(),
      name: currentDecryptedName,
    };
  });
  assert.match(state.fileLine, /^notes\.txt\.vault · /);
  assert.equal(state.status, OPENED);
  assert.equal(state.statusClass, 'win-status is-success');
  assert.equal(state.statusBar, 'Completato');
  assert.equal(state.preview, original);
  // The stored copy made at creation is the one counted.
  assert.deepEqual(state.stored, [
    { openCount: 1, lastOpenedAt: 'string', keys: [...VAULT_FIELDS, 'displayName', 'savedAt', 'lastOpenedAt'] },
  ]);
  assert.match(state.log, / - Aperto vault notes\.txt$/);
  assert.ok(state.toasts.includes(OPENED));
  assert.equal(state.name, 'notes.txt');

  await click(page, '#downloadOpenBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 2));
  const saved = await page.run(() => ({ text: window.testSavedText(1), dialog: window.testHost.dialogPaths[1] }));
  assert.deepEqual(saved, { text: original, dialog: 'notes.txt' });
});

test('a stored vault is opened by its stored record, whose count and expiry are enforced', async () => {
  const result = await page.run(async () => {
    const record = await window.testMakeVault({ maxOpens: 3, store: true });
    // The file was exported at 1 of 3; the stored copy has since reached 3.
    const fileText = JSON.stringify({ ...record, openCount: 1 });
    const stored = await dbGet(record.id);
    await dbPut({ ...stored, openCount: 3 });
    const exhausted = await window.testOpen(fileText, 'secret-1');
    const afterExhausted = await dbGet(record.id);

    // A stored copy that expired is refused even when the file's own expiry was removed.
    await dbPut({ ...stored, openCount: 0, expiresAt: new Date(Date.now() - 1000).toISOString() });
    const expired = await window.testOpen(JSON.stringify({ ...record, expiresAt: null }), 'secret-1');
    const afterExpired = await dbGet(record.id);
    return {
      exhausted,
      countAfter: afterExhausted.openCount,
      expired,
      expiredCount: afterExpired.openCount,
      lastOpened: 'lastOpenedAt' in afterExpired,
    };
  });
  assert.equal(result.exhausted.status, 'Questo vault ha raggiunto il numero massimo di aperture.');
  assert.equal(result.exhausted.statusClass, 'win-status is-error');
  assert.ok(result.exhausted.toasts.includes(result.exhausted.status));
  assert.equal(result.countAfter, 3);
  assert.equal(result.expired.status, 'Questo vault è scaduto.');
  assert.equal(result.expiredCount, 0);
  assert.equal(result.lastOpened, false);
  assert.equal(result.expired.downloadDisabled, true);
});

test('a wrong password counts nothing; the right one then counts once', async () => {
  const result = await page.run(async () => {
    const record = await window.testMakeVault({ maxOpens: 5, store: true });
    const text = JSON.stringify(record);
    const previewBefore = document.getElementById('openPreview').innerHTML;
    const wrong = await window.testOpen(text, 'secret-2');
    wrong.previewKept = wrong.previewHtml === previewBefore;
    const afterWrong = (await dbGet(record.id)).openCount;
    const right = await window.testOpen(text, 'secret-1');
    const afterRight = (await dbGet(record.id)).openCount;
    return { wrong, afterWrong, right, afterRight };
  });
  assert.equal(result.wrong.status, WRONG);
  assert.equal(result.wrong.downloadDisabled, true);
  assert.equal(result.wrong.previewKept, true);
  assert.equal(result.afterWrong, 0);
  assert.equal(result.right.status, OPENED);
  assert.equal(result.right.downloadDisabled, false);
  assert.equal(result.afterRight, 1);
});

test('the keep box decides whether an open is stored and counted', async () => {
  const result = await page.run(async () => {
    // Not stored, box cleared: opens as often as the file allows, never stored.
    const loose = await window.testMakeVault({ maxOpens: 1, name: 'loose.txt' });
    const looseText = JSON.stringify(loose);
    const looseOpens = [];
    for (let i = 0; i < 3; i++) looseOpens.push((await window.testOpen(looseText, 'secret-1', false)).status);
    const looseStored = await dbGet(loose.id);

    // Stored, box cleared: decrypts without raising the stored count.
    const kept = await window.testMakeVault({ store: true, name: 'kept.txt' });
    const keptStatus = (await window.testOpen(JSON.stringify(kept), 'secret-1', false)).status;
    const keptCount = (await dbGet(kept.id)).openCount;

    // Not stored, box ticked: the first open stores it with the file's fields first.
    const fresh = await window.testMakeVault({ name: 'fresh.txt', content: 'fresh' });
    await window.testOpen(JSON.stringify(fresh), 'secret-1', true);
    const freshStored = await dbGet(fresh.id);
    // The file manager redraws on its own after the keep.
    await window.testWaitFor(() =>
      [...document.querySelectorAll('#fmGrid .win-fm-card')].some((c) => c.dataset.id === fresh.id),
    );
    const cards = [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id);
    return { looseOpens, looseStored, keptStatus, keptCount, freshStored, freshKeys: Object.keys(freshStored), cards };
  });
  assert.deepEqual(result.looseOpens, [OPENED, OPENED, OPENED]);
  assert.equal(result.looseStored, null);
  assert.equal(result.keptStatus, OPENED);
  assert.equal(result.keptCount, 0);
  assert.deepEqual(result.freshKeys, [...VAULT_FIELDS, 'lastOpenedAt', 'displayName', 'savedAt']);
  assert.equal(result.freshStored.openCount, 1);
  assert.equal(result.freshStored.displayName, 'fresh.txt');
  assert.ok(!Number.isNaN(Date.parse(result.freshStored.savedAt)));
  assert.ok(result.cards.includes(result.freshStored.id));
});

test('the preview shows the first 400 bytes of text content and a notice for anything else', async () => {
  const twoByte = 'é'.repeat(150); // 300 bytes
  const cases = [
    { name: '500 ASCII bytes', content: 'a'.repeat(500), type: 'text/plain', text: `${'a'.repeat(400)}...` },
    { name: '401 ASCII bytes', content: 'c'.repeat(401), type: 'text/plain', text: `${'c'.repeat(400)}...` },
    { name: '400 ASCII bytes', content: 'd'.repeat(400), type: 'text/plain', text: 'd'.repeat(400) },
    { name: '399 ASCII bytes', content: 'e'.repeat(399), type: 'text/plain', text: 'e'.repeat(399) },
    { name: '300 ASCII bytes', content: 'b'.repeat(300), type: 'text/plain', text: 'b'.repeat(300) },
    { name: '300 bytes of two-byte characters', content: twoByte, type: 'text/plain', text: twoByte },
    {
      name: 'a character cut by the limit',
      content: `a${'é'.repeat(200)}`,
      type: 'text/markdown',
      text: `a${'é'.repeat(199)}\uFFFD...`,
    },
    { name: 'byte-order mark dropped', content: [0xef, 0xbb, 0xbf, 0x68, 0x69], type: 'text/csv', text: 'hi' },
    { name: 'invalid UTF-8', content: [0x41, 0xff, 0x42], type: 'text/plain', text: 'A\uFFFDB' },
    {
      name: 'markup shown as text',
      content: '<b id="injected">x</b>',
      type: 'text/html',
      text: '<b id="injected">x</b>',
    },
    { name: 'empty text file', content: '', type: 'text/plain', text: '' },
    { name: 'json type', content: '{"a":1}', type: 'application/json', text: '{"a":1}' },
    { name: 'json inside the type', content: '{}', type: 'application/ld+json', text: '{}' },
    { name: 'pdf type', content: '%PDF-1.4', type: 'application/pdf', binary: true },
    { name: 'png type', content: [0x89, 0x50, 0x4e, 0x47], type: 'image/png', binary: true },
    { name: 'upper-case text type', content: 'hello', type: 'TEXT/PLAIN', binary: true },
  ];
  for (const c of cases) {
    const shown = await page.run(async (c) => {
      const record = await window.testMakeVault({ content: c.content, type: 'application/octet-stream' });
      // The file's own type decides; the content type inside the record is not looked at.
      const opened = await window.testOpen(JSON.stringify({ ...record, mimeType: c.type }), 'secret-1', false);
      return { ...opened, injected: !!document.getElementById('injected') };
    }, c);
    assert.equal(shown.status, OPENED, c.name);
    if (c.binary) {
      assert.equal(shown.previewBlock, 'P', c.name);
      assert.equal(shown.previewText, BINARY, c.name);
    } else {
      assert.equal(shown.previewBlock, 'PRE', c.name);
      assert.equal(shown.previewText, c.text, c.name);
    }
    assert.equal(shown.injected, false, c.name);
  }
  // An empty decrypted file is still offered, as an empty file.
  await page.run(async () => {
    const record = await window.testMakeVault({ content: '', name: 'empty.txt' });
    await window.testOpen(JSON.stringify(record), 'secret-1', false);
  });
  await click(page, '#downloadOpenBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 1));
  assert.deepEqual(await page.run(() => [window.testHost.saves[0].bytes.length, window.testHost.dialogPaths[0]]), [
    0,
    'empty.txt',
  ]);
});

test('bad vault files give a clear message, store and count nothing and inject no markup', async () => {
  const setup = await page.run(async () => {
    const record = await window.testMakeVault({ store: true, name: 'good.txt' });
    return { record, text: JSON.stringify(record) };
  });
  const hostileName = `<img id="injected" src="x" onerror="window.pwned=1">"'../../../etc/${'x'.repeat(3000)}.txt`;
  const cases = [
    { name: 'not JSON', text: 'this is not json', engine: true },
    { name: 'truncated', text: setup.text.slice(0, Math.floor(setup.text.length / 2)), engine: true },
    { name: 'JSON without id', text: '{"format":"drevanto-web"}', engine: true },
    { name: 'JSON array', text: '[1,2,3]', engine: true },
    { name: 'JSON null', text: 'null', engine: true },
    {
      name: 'another format, new id',
      text: JSON.stringify({ ...setup.record, id: 'new-id', format: 'other' }),
      message: 'Questo file non è un vault supportato.',
    },
    // The first character changed, whatever it was.
    {
      name: 'damaged ciphertext, new id',
      text: JSON.stringify({
        ...setup.record,
        id: 'other-id',
        ciphertext: `${setup.record.ciphertext[0] === 'A' ? 'B' : 'A'}${setup.record.ciphertext.slice(1)}`,
      }),
      message: WRONG,
    },
  ];
  for (const c of cases) {
    const result = await page.run(async (text) => {
      const before = JSON.stringify(await dbGetAll());
      const opened = await window.testOpen(text, 'secret-1');
      return { ...opened, unchanged: JSON.stringify(await dbGetAll()) === before };
    }, c.text);
    assert.equal(result.statusClass, 'win-status is-error', c.name);
    assert.ok(result.status.length > 0 && result.status !== OPENED, c.name);
    if (c.message) assert.equal(result.status, c.message, c.name);
    else
      assert.ok(
        ![WRONG, 'Questo file non è un vault supportato.'].includes(result.status),
        `${c.name}: ${result.status}`,
      );
    assert.ok(result.toasts.includes(result.status), c.name);
    assert.equal(result.downloadDisabled, true, c.name);
    assert.equal(result.unchanged, true, c.name);
  }

  // Another format whose id names a stored vault opens the stored vault.
  const viaStored = await page.run(
    (text) => window.testOpen(text, 'secret-1', false),
    JSON.stringify({ ...setup.record, format: 'other' }),
  );
  assert.equal(viaStored.status, OPENED);

  // A file without text name and type is still given back once it has been counted.
  const untyped = await page.run(async () => {
    const record = await window.testMakeVault({ name: 'untyped.txt' });
    const { mimeType, ...rest } = record;
    const opened = await window.testOpen(JSON.stringify({ ...rest, fileName: 42 }), 'secret-1');
    return { ...opened, count: (await dbGet(record.id)).openCount };
  });
  assert.equal(untyped.status, OPENED);
  assert.equal(untyped.previewText, BINARY);
  assert.equal(untyped.downloadDisabled, false);
  assert.equal(untyped.count, 1);

  // Hostile names and types reach the screen as text only; the save proposes a bare name.
  const hostile = await page.run(async (hostileName) => {
    const record = await window.testMakeVault({ name: 'plain.txt' });
    const opened = await window.testOpen(
      JSON.stringify({ ...record, fileName: hostileName, mimeType: 'text/"><img id="injected2">' }),
      'secret-1',
    );
    renderActivity();
    const save = document.getElementById('downloadOpenBtn');
    save.click();
    await window.testWaitFor(() => window.testHost.saves.length === 1);
    // The save has ended, and said so, once its button lets go of its spinner.
    await window.testWaitFor(() => !save.querySelector('.win-btn__spinner'));
    return {
      ...opened,
      injected: !!document.querySelector('#injected, #injected2') || !!window.pwned,
      dialog: window.testHost.dialogPaths[0],
      stored: (await dbGet(record.id)).displayName,
      log: JSON.parse(localStorage.getItem('vault-activity'))[0],
    };
  }, hostileName);
  assert.equal(hostile.status, OPENED);
  assert.equal(hostile.injected, false);
  assert.equal(hostile.dialog, `${'x'.repeat(3000)}.txt`);
  assert.equal(hostile.stored, hostileName);
  assert.ok(hostile.log.endsWith(`Aperto vault ${hostileName}`));
});

test('the input checks write only the status line', async () => {
  const result = await page.run(async () => {
    const outcomes = [];
    for (const [withFile, password] of [
      [false, 'secret-1'],
      [true, ''],
      [false, ''],
    ]) {
      if (withFile) window.testPick('vaultInput', new File(['{}'], 'a.vault'));
      else document.getElementById('vaultInput').value = '';
      document.getElementById('unlockPassword').value = password;
      clearTimeout(statusResetTimer);
      setStatus('', 'unchanged');
      document.getElementById('toastRoot').innerHTML = '';
      await openVault();
      outcomes.push([
        document.getElementById('openStatus').textContent,
        document.getElementById('openStatus').className,
        document.getElementById('statusText').textContent,
        window.testToasts().length,
      ]);
    }
    return outcomes;
  });
  assert.deepEqual(result, [
    ['Seleziona prima un file vault.', 'win-status is-error', 'unchanged', 0],
    ['Inserisci la password.', 'win-status is-error', 'unchanged', 0],
    ['Seleziona prima un file vault.', 'win-status is-error', 'unchanged', 0],
  ]);
});

test('the open view and the open from a card raise a count held in any form alike', async () => {
  const cases = [
    // [openCount in the record, openCount stored after one open]
    ['3', 4],
    [' 2 ', 3],
    [2, 3],
    [null, 1],
    [true, 1],
    ['many', 1],
    [[4], 1],
  ];
  const got = await page.run(async (cases) => {
    const out = [];
    for (const [openCount] of cases) {
      const record = { ...(await window.testMakeVault({ maxOpens: 10 })), openCount };
      await window.testOpen(JSON.stringify(record), 'secret-1', true);
      const viaView = (await dbGet(record.id)).openCount;
      await dbPut({ ...record, displayName: 'card', savedAt: new Date().toISOString() });
      await fmUnlockFlow(record.id);
      document.getElementById('modalPasswordInput').value = 'secret-1';
      document.getElementById('modalConfirmBtn').click();
      await window.testWaitFor(() => !document.getElementById('modalOverlay'));
      out.push([viaView, (await dbGet(record.id)).openCount]);
    }
    return out;
  }, cases);
  assert.deepEqual(
    got,
    cases.map(([, stored]) => [stored, stored]),
  );
});

test('a file name that is not text is stored, logged and proposed for saving as the import does', async () => {
  const cases = [
    // [fileName, stored displayName, name in the activity line, proposed save name]
    [42, 42, '42', '42'],
    [true, true, 'true', 'true'],
    [null, null, '', ''],
    [['a', 'b'], ['a', 'b'], 'a,b', 'a,b'],
    [{ n: 1 }, { n: 1 }, '[object Object]', '[object Object]'],
  ];
  for (const [fileName, displayName, logged, proposed] of cases) {
    const got = await page.run(async (fileName) => {
      const lastLogged = (prefix) => JSON.parse(localStorage.getItem('vault-activity'))[0].split(` - ${prefix}`)[1];
      const record = { ...(await window.testMakeVault()), fileName };
      await importVaultFiles([new File([JSON.stringify({ ...record, id: `${record.id}-imported` })], 'x.vault')]);
      const imported = {
        displayName: (await dbGet(`${record.id}-imported`)).displayName,
        logged: lastLogged('Importato vault '),
      };
      await window.testOpen(JSON.stringify(record), 'secret-1', true);
      document.getElementById('downloadOpenBtn').click();
      await window.testWaitFor(() => window.testHost.saves.length === 1);
      const opened = { displayName: (await dbGet(record.id)).displayName, logged: lastLogged('Aperto vault ') };
      window.testHost.saves.length = 0;
      return { imported, opened, proposed: window.testHost.dialogPaths.pop() };
    }, fileName);
    assert.deepEqual(
      got,
      { imported: { displayName, logged }, opened: { displayName, logged }, proposed },
      JSON.stringify(fileName),
    );
  }
});
