// The file manager in real WebKitGTK with real IndexedDB: drawing, badges, search and sorts,
// card actions through the real dialogs, export, rename, delete, clear and import.
import { test, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { installEffectSpies, installTestBridge, removeTestBridge, eventually, storedRecord } from './page-spies.mjs';

let page;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-fm-'));

before(async () => {
  page = await openPage();
});
after(() => page?.close());
beforeEach(async () => {
  await page.run(async () => {
    closeModal();
    await dbClear();
    localStorage.removeItem('vault-activity');
    fmSearchTerm = '';
    fmSortMode = 'date-desc';
    document.getElementById('fmSearch').value = '';
    document.getElementById('fmSort').value = 'date-desc';
    switchView('filemanager');
  });
  await page.run(installEffectSpies);
  await page.run(removeTestBridge);
});

// Stores the records, draws, and waits for the drawing to finish.
const store = (records) =>
  page.run(async (records) => {
    for (const r of records) await dbPut(r);
    await renderFileManager();
  }, records);

const cardIds = () => page.run(() => [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id));
const toasts = () => page.run(() => window.__events.filter((e) => e.kind === 'toast').map((e) => [e.message, e.type]));
const activity = () =>
  page.run(() =>
    JSON.parse(localStorage.getItem('vault-activity') || '[]').map((line) => line.split(' - ').slice(1).join(' - ')),
  );
const byId = (id) => page.driver.findElement(By.id(id));

test('empty store and empty search show the empty state; a search shows the no-results state', async () => {
  const read = () =>
    page.run(async () => {
      await renderFileManager();
      const empty = document.getElementById('fmEmpty');
      return {
        hidden: empty.classList.contains('is-hidden'),
        title: empty.querySelector('.win-empty__title').textContent,
        text: empty.querySelector('.win-empty__text').textContent,
        cards: document.getElementById('fmGrid').children.length,
        counts: [
          document.getElementById('fmCount').textContent,
          document.getElementById('statusFileCount').textContent,
        ],
      };
    });
  assert.deepEqual(await read(), {
    hidden: false,
    title: 'Nessun vault salvato',
    text: 'Crea un nuovo vault oppure importa un file .vault esistente.',
    cards: 0,
    counts: ['0', '0'],
  });
  await page.run(() => {
    fmSearchTerm = 'x';
  });
  assert.deepEqual(await read(), {
    hidden: false,
    title: 'Nessun risultato per la ricerca corrente.',
    text: '',
    cards: 0,
    counts: ['0', '0'],
  });
  await page.run(() => {
    fmSearchTerm = '';
  });
  assert.equal((await read()).title, 'Nessun vault salvato');
});

test('typing a search filters the cards by card name while both counts show every stored vault', async () => {
  await store([
    storedRecord('a', { displayName: 'Report.pdf' }),
    storedRecord('b', { displayName: '', fileName: 'old-report.txt' }),
    storedRecord('c', { displayName: 'notes.txt' }),
    storedRecord('d', { displayName: 'photo.png' }),
    storedRecord('e', { displayName: 'budget.xlsx' }),
  ]);
  const search = await byId('fmSearch');
  await search.sendKeys('REP');
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 2);
  assert.deepEqual((await cardIds()).sort(), ['a', 'b']);
  assert.deepEqual(
    await page.run(() => [
      document.getElementById('fmCount').textContent,
      document.getElementById('statusFileCount').textContent,
    ]),
    ['5', '5'],
  );
  await search.sendKeys(Key.HOME, ' ');
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 0);
  assert.equal(await page.run(() => fmSearchTerm), ' REP');
  assert.equal(
    await page.run(() => document.querySelector('#fmEmpty .win-empty__title').textContent),
    'Nessun risultato per la ricerca corrente.',
  );
});

test('the title-bar search filters, fills the view search and shows the file manager', async () => {
  await store([storedRecord('a', { displayName: 'Report.pdf' }), storedRecord('b', { displayName: 'notes.txt' })]);
  await page.run(() => switchView('create'));
  await (await byId('globalSearch')).sendKeys('note');
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 1);
  const state = await page.run(() => ({
    view: document.querySelector('.win-view.is-active').dataset.view,
    fmSearch: document.getElementById('fmSearch').value,
    ids: [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id),
  }));
  assert.deepEqual(state, { view: 'filemanager', fmSearch: 'note', ids: ['b'] });
  await page.run(() => {
    document.getElementById('globalSearch').value = '';
  });
});

test('badges come in the order expiry, opens, key size with their marks', async () => {
  const soon = new Date(Date.now() + 3600e3).toISOString();
  const cases = [
    [
      { maxOpens: 3, openCount: 2 },
      [
        ['1 aperture rimaste', 'warning'],
        ['AES-256', ''],
      ],
    ],
    [
      { maxOpens: 3, openCount: 3 },
      [
        ['Aperture esaurite', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [
      { maxOpens: 3, openCount: 7 },
      [
        ['Aperture esaurite', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [{ maxOpens: 0, openCount: 9 }, [['AES-256', '']]],
    [
      { maxOpens: 5, openCount: undefined },
      [
        ['5 aperture rimaste', ''],
        ['AES-256', ''],
      ],
    ],
    [{ expiresAt: 'not a time', keyLength: 128 }, [['AES-128', '']]],
    [
      { expiresAt: new Date(Date.now() - 1).toISOString() },
      [
        ['Scaduto', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [
      { expiresAt: soon, maxOpens: 10, openCount: 1, keyLength: 192 },
      [
        ['<formatted>', ''],
        ['9 aperture rimaste', ''],
        ['AES-192', ''],
      ],
    ],
    // An expiry as a time value is read as the opening check reads it.
    [
      { expiresAt: 946684800000 },
      [
        ['Scaduto', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [
      { expiresAt: 0 },
      [
        ['Scaduto', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [
      { expiresAt: Date.parse(soon) },
      [
        ['<formatted>', ''],
        ['AES-256', ''],
      ],
    ],
    [{ expiresAt: true }, [['AES-256', '']]],
    // Counts read as the opening check reads them: 1.5 is a number, "3abc" none.
    [
      { maxOpens: 1.5, openCount: 1 },
      [
        ['0.5 aperture rimaste', 'warning'],
        ['AES-256', ''],
      ],
    ],
    [
      { maxOpens: 1.5, openCount: 2 },
      [
        ['Aperture esaurite', 'danger'],
        ['AES-256', ''],
      ],
    ],
    [{ maxOpens: '3abc', openCount: 5 }, [['AES-256', '']]],
    [
      { maxOpens: 3, openCount: '3abc' },
      [
        ['3 aperture rimaste', ''],
        ['AES-256', ''],
      ],
    ],
  ];
  const records = cases.map(([extra], i) =>
    storedRecord(`r${i}`, { ...extra, createdAt: new Date(2026, 0, 1, 0, 0, 60 - i).toISOString() }),
  );
  await store(records);
  const drawn = await page.run(() =>
    Object.fromEntries(
      [...document.querySelectorAll('#fmGrid .win-fm-card')].map((card) => [
        card.dataset.id,
        [...card.querySelectorAll('.win-fm-badge')].map((b) => [
          b.textContent,
          b.classList.contains('is-danger') ? 'danger' : b.classList.contains('is-warning') ? 'warning' : '',
        ]),
      ]),
    ),
  );
  const formatted = await page.run((iso) => formatDate(iso), soon);
  cases.forEach(([extra, expected], i) => {
    const want = expected.map(([label, mark]) => [label === '<formatted>' ? formatted : label, mark]);
    assert.deepEqual(drawn[`r${i}`], want, JSON.stringify(extra));
  });
});

test('the six sorts are stable: ties keep ascending id order; names use the locale comparison', async () => {
  await store([
    storedRecord('a', { displayName: 'banana', size: 10, createdAt: '2026-01-02T00:00:00.000Z' }),
    storedRecord('b', { displayName: 'Äpfel', size: 30, createdAt: '2026-01-01T00:00:00.000Z' }),
    storedRecord('c', { displayName: 'apple', size: 10, createdAt: '2026-01-03T00:00:00.000Z' }),
    storedRecord('d', { displayName: '', fileName: 'cherry', size: 20, createdAt: '2026-01-02T00:00:00.000Z' }),
    storedRecord('e', { displayName: 'banana', createdAt: '2026-01-04T00:00:00.000Z', size: undefined }),
  ]);
  const expected = {
    'date-desc': ['e', 'c', 'a', 'd', 'b'],
    'date-asc': ['b', 'a', 'd', 'c', 'e'],
    'name-asc': ['b', 'c', 'a', 'e', 'd'],
    'name-desc': ['d', 'a', 'e', 'c', 'b'],
    'size-desc': ['b', 'd', 'a', 'c', 'e'],
    'size-asc': ['e', 'a', 'c', 'd', 'b'],
  };
  const select = await byId('fmSort');
  for (const [mode, ids] of Object.entries(expected)) {
    await select.findElement(By.css(`option[value="${mode}"]`)).click();
    await eventually(
      page,
      (want) => [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id).join() === want,
      ids.join(),
    );
    assert.equal(await page.run(() => fmSortMode), mode);
  }
});

test('outside texts are escaped in cards, tooltips, badges and dialogs', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">"\'&../../x';
  await store([
    storedRecord('<b id="inj">', { displayName: hostile, fileName: hostile, size: '<i>', createdAt: '<script>' }),
  ]);
  const card = await page.run(() => {
    const el = document.querySelector('#fmGrid .win-fm-card');
    const name = el.querySelector('[data-role="name"]');
    return {
      id: el.dataset.id,
      name: name.textContent,
      title: name.title,
      injected: document.querySelectorAll('#fmGrid img, #fmGrid b, #fmGrid i, #fmGrid script').length,
    };
  });
  assert.deepEqual(card, { id: '<b id="inj">', name: hostile, title: hostile, injected: 0 });
  await page.run(async (id) => {
    await fmRenameFlow(id);
  }, '<b id="inj">');
  const prompt = await page.run(() => ({
    value: document.getElementById('modalPromptInput').value,
    imgs: document.querySelectorAll('#modalRoot img').length,
  }));
  assert.deepEqual(prompt, { value: hostile, imgs: 0 });
  assert.equal(await page.run(() => window.__pwned === undefined), true);
});

test('records of unexpected shapes still draw', async () => {
  await store([
    { id: 5, displayName: 42 },
    { id: 'x', fileName: { a: 1 }, maxOpens: 'three', openCount: 'two', expiresAt: 12345, createdAt: null },
    { id: [1, 2], displayName: ['list'] },
  ]);
  assert.deepEqual((await cardIds()).sort(), ['1,2', '5', 'x']);
  await (await byId('fmSearch')).sendKeys('4');
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 1);
  // The card keeps the record's own key: a numeric id is found again by its action
  // (saved by the browser download: this page has no host bridge).
  await page.run(() => document.querySelector('#fmGrid [data-role="download"]').click());
  await eventually(page, () => window.__events.some((e) => e.kind === 'download'));
  assert.equal(await page.run(() => window.__events.find((e) => e.kind === 'download').name), '42.vault');
});

test('export saves the portable form under the folded card name', async () => {
  const cases = [
    ['My Report (final).pdf', 'My-Report-final-.pdf.vault'],
    ['résumé 2024.docx', 'r-sum-2024.docx.vault'],
    ['', 'vault.vault'],
    ['../../<b>x</b>', '..-..-b-x-b-.vault'],
  ];
  for (const [i, [name]] of cases.entries()) {
    await page.run(
      (r) => dbPut(r),
      storedRecord(`x${i}`, {
        displayName: name,
        fileName: name,
        openCount: 2,
        lastOpenedAt: '2026-02-02T00:00:00.000Z',
        extraField: [1],
      }),
    );
  }
  for (const [i, [, fileName]] of cases.entries()) {
    await page.run(installEffectSpies);
    const saved = await page.run(async (id) => {
      await fmDownload(id);
      const blob = window.__lastDownloadBlob;
      return { name: window.__events[0].name, type: blob.type, json: await blob.text() };
    }, `x${i}`);
    assert.equal(saved.name, fileName);
    assert.equal(saved.type, 'application/json');
    const { displayName, savedAt, lastOpenedAt, ...portable } = storedRecord(`x${i}`, {
      displayName: cases[i][0],
      fileName: cases[i][0],
      openCount: 2,
      extraField: [1],
    });
    assert.equal(saved.json, JSON.stringify(portable));
  }
  assert.deepEqual(await activity(), []);
});

test('rename through the dialog: blanks change nothing, a new name is stored, announced and logged', async () => {
  await store([storedRecord('a', { displayName: 'Report.pdf', fileName: 'Report.pdf' })]);
  const actions = page.driver.actions({ async: true });
  await actions.doubleClick(await page.driver.findElement(By.css('#fmGrid [data-role="name"]'))).perform();
  await eventually(page, () => document.getElementById('modalPromptInput'));
  const input = await byId('modalPromptInput');
  assert.equal(await input.getAttribute('value'), 'Report.pdf');
  await input.clear();
  await input.sendKeys('   ');
  await (await byId('modalConfirmBtn')).click();
  assert.equal(await page.run(() => Boolean(document.getElementById('modalPromptInput'))), true);
  assert.equal((await page.run(() => dbGet('a'))).displayName, 'Report.pdf');
  await input.clear();
  await input.sendKeys('  Q3 summary  ', Key.ENTER);
  await eventually(page, () => document.querySelector('#fmGrid [data-role="name"]')?.textContent === 'Q3 summary');
  const stored = await page.run(() => dbGet('a'));
  assert.equal(stored.displayName, 'Q3 summary');
  assert.equal(stored.fileName, 'Report.pdf');
  // The same name again is stored and announced like any other.
  await page.run(() => fmRenameFlow('a'));
  await (await byId('modalConfirmBtn')).click();
  await eventually(page, () => window.__events.filter((e) => e.kind === 'toast').length === 2);
  assert.deepEqual(await toasts(), [
    ['Vault rinominato.', 'success'],
    ['Vault rinominato.', 'success'],
  ]);
  assert.deepEqual(await activity(), ['Rinominato Q3 summary in Q3 summary', 'Rinominato Report.pdf in Q3 summary']);
  // The export takes the new name.
  await page.run(() => fmDownload('a'));
  assert.equal(await page.run(() => window.__events.find((e) => e.kind === 'download').name), 'Q3-summary.vault');
});

test('delete asks first and removes only on confirmation; clearing an empty store is still announced', async () => {
  await store([storedRecord('a', { displayName: 'one.txt' }), storedRecord('b')]);
  await page.run(() => document.querySelector('#fmGrid .win-fm-card[data-id="a"] [data-role="delete"]').click());
  await eventually(page, () => document.getElementById('modalCancelBtn'));
  await (await byId('modalCancelBtn')).click();
  assert.equal((await page.run(() => dbGetAll())).length, 2);
  await page.run(() => document.querySelector('#fmGrid .win-fm-card[data-id="a"] [data-role="delete"]').click());
  await eventually(page, () => document.getElementById('modalConfirmBtn'));
  await (await byId('modalConfirmBtn')).click();
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 1);
  assert.deepEqual(await activity(), ['Eliminato vault one.txt']);
  await (await byId('fmClearBtn')).click();
  await (await byId('modalConfirmBtn')).click();
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 0);
  await (await byId('fmClearBtn')).click();
  await (await byId('modalConfirmBtn')).click();
  await eventually(page, () => window.__events.filter((e) => e.kind === 'toast').length === 3);
  assert.deepEqual(await toasts(), [
    ['Vault eliminato.', 'success'],
    ['File manager svuotato.', 'success'],
    ['File manager svuotato.', 'success'],
  ]);
  assert.deepEqual(await activity(), ['Eliminato vault one.txt']);
});

test('the context menu lists its six entries; the menu button opens it under itself', async () => {
  await store([storedRecord('a')]);
  const button = await page.driver.findElement(By.css('#fmGrid [data-role="menu"]'));
  await button.click();
  const menu = await page.run(() => {
    const btn = document.querySelector('#fmGrid [data-role="menu"]').getBoundingClientRect();
    const el = document.querySelector('#ctxMenuRoot .win-ctxmenu');
    return {
      entries: [...el.children].map((c) =>
        c.classList.contains('win-ctxmenu__sep')
          ? 'sep'
          : c.dataset.action + (c.classList.contains('is-danger') ? '!' : ''),
      ),
      at: [parseFloat(el.style.left), parseFloat(el.style.top)],
      expected: [Math.min(btn.left, innerWidth - 210), Math.min(btn.bottom + 4, innerHeight - (34 * 6 + 20))],
    };
  });
  assert.deepEqual(menu.entries, ['open', 'download', 'copylink', 'rename', 'sep', 'delete!']);
  assert.deepEqual(menu.at, menu.expected);
  // A right click anywhere on the card opens the menu at the pointer instead of the engine's own.
  // (WebKitWebDriver follows a right click with a left click, so the event is raised in the page.)
  const right = await page.run(() => {
    const meta = document.querySelector('#fmGrid .win-fm-card__meta');
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 90 });
    meta.dispatchEvent(event);
    const el = document.querySelector('#ctxMenuRoot .win-ctxmenu');
    return {
      prevented: event.defaultPrevented,
      at: [el.style.left, el.style.top],
      count: document.querySelectorAll('#ctxMenuRoot .win-ctxmenu').length,
    };
  });
  assert.deepEqual(right, { prevented: true, at: ['120px', '90px'], count: 1 });
  await page.run(() => document.querySelector('#ctxMenuRoot [data-action="rename"]').click());
  assert.equal(await eventually(page, () => document.getElementById('modalPromptInput')?.value), 'a.txt');
});

test('copy link writes the share link, or shows it in an information toast when the clipboard refuses', async () => {
  await store([storedRecord('abc-123')]);
  const run = (refuse) =>
    page.run(async (refuse) => {
      window.__events = [];
      const written = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: {
          writeText: async (text) => {
            if (refuse) throw new Error('denied');
            written.push(text);
          },
        },
      });
      await fmCopyLink('abc-123');
      return { written, toasts: window.__events.filter((e) => e.kind === 'toast').map((e) => [e.message, e.type]) };
    }, refuse);
  const link = `${page.base}/index.html?v=abc-123`;
  assert.deepEqual(await run(false), { written: [link], toasts: [['Link copiato negli appunti.', 'success']] });
  assert.deepEqual(await run(true), { written: [], toasts: [[link, 'info']] });
});

test('open from a card: errors stay in the dialog, a right password counts once and saves the file', async () => {
  const id = await page.run(async () => {
    const vault = await encryptVault(new File(['secret text'], 'plan.txt', { type: 'text/plain' }), 'right-pass', {
      maxOpens: 3,
    });
    await dbPut({ ...vault, displayName: 'Plan (renamed)', savedAt: new Date().toISOString() });
    await renderFileManager();
    return vault.id;
  });
  await page.run(installTestBridge, { 'plugin:dialog|save': { value: null } });
  await page.driver.findElement(By.css('#fmGrid [data-role="unlock"]')).click();
  await eventually(page, () => document.getElementById('modalPasswordInput'));
  assert.match(await page.run(() => document.getElementById('modalRoot').textContent), /Vault: Plan \(renamed\)/);
  const input = await byId('modalPasswordInput');
  await input.sendKeys('wrong-pass', Key.ENTER);
  await eventually(page, () => !document.getElementById('modalPasswordError').classList.contains('is-hidden'));
  assert.equal(
    await page.run(() => document.getElementById('modalPasswordError').textContent),
    'Password errata o file corrotto.',
  );
  assert.equal((await page.run((id) => dbGet(id), id)).openCount, 0);
  await input.clear();
  const openedFrom = Date.now();
  await input.sendKeys('right-pass', Key.ENTER);
  await eventually(page, () => !document.getElementById('modalPasswordInput'));
  const stored = await page.run(async (id) => {
    const r = await dbGet(id);
    return { ...r, keys: Object.keys(r) };
  }, id);
  assert.equal(stored.openCount, 1);
  const openedAt = Date.parse(stored.lastOpenedAt);
  assert.ok(openedAt >= openedFrom && openedAt <= Date.now(), stored.lastOpenedAt);
  assert.equal(stored.keys.at(-1), 'lastOpenedAt');
  // The save dialog was cancelled: the open still counts, is announced and logged.
  const dialog = await page.run(() => window.__invokes.map((i) => i.payload.options.defaultPath));
  assert.deepEqual(dialog, ['plan.txt']);
  await eventually(page, () => document.querySelector('#fmGrid .win-fm-badge')?.textContent === '2 aperture rimaste');
  assert.deepEqual(await toasts(), [['Vault aperto correttamente.', 'success']]);
  assert.deepEqual(await activity(), ['Aperto vault Plan (renamed)']);

  // Without a bridge the decrypted file is downloaded under the protected file's own name.
  await page.run(removeTestBridge);
  await page.run(() => fmUnlockFlow(document.querySelector('#fmGrid .win-fm-card').dataset.id));
  await (await byId('modalPasswordInput')).sendKeys('right-pass', Key.ENTER);
  await eventually(page, () => window.__events.some((e) => e.kind === 'download'));
  const saved = await page.run(async () => ({
    name: window.__events.find((e) => e.kind === 'download').name,
    text: await window.__lastDownloadBlob.text(),
  }));
  assert.deepEqual(saved, { name: 'plan.txt', text: 'secret text' });
  assert.equal((await page.run((id) => dbGet(id), id)).openCount, 2);
});

test('open from a card: a store that fails and a retry that succeeds count the open once', async () => {
  const id = await page.run(async () => {
    const vault = await encryptVault(new File(['retry me'], 'retry.txt', { type: 'text/plain' }), 'right-pass');
    await dbPut({ ...vault, displayName: 'Retry', savedAt: new Date().toISOString() });
    await renderFileManager();
    const realUpdate = dbUpdate;
    let failNext = true;
    window.dbUpdate = async (...args) => {
      if (failNext) {
        failNext = false;
        throw new Error('The disk is full.');
      }
      return realUpdate(...args);
    };
    window.__restoreDbUpdate = () => {
      window.dbUpdate = realUpdate;
    };
    return vault.id;
  });
  try {
    await page.run(installTestBridge, { 'plugin:dialog|save': { value: null } });
    await page.driver.findElement(By.css('#fmGrid [data-role="unlock"]')).click();
    await eventually(page, () => document.getElementById('modalPasswordInput'));
    const input = await byId('modalPasswordInput');
    await input.sendKeys('right-pass', Key.ENTER);
    await eventually(page, () => !document.getElementById('modalPasswordError').classList.contains('is-hidden'));
    assert.equal(await page.run(() => document.getElementById('modalPasswordError').textContent), 'The disk is full.');
    assert.equal((await page.run((id) => dbGet(id), id)).openCount, 0);
    await input.clear();
    await input.sendKeys('right-pass', Key.ENTER);
    await eventually(page, () => !document.getElementById('modalPasswordInput'));
    assert.equal((await page.run((id) => dbGet(id), id)).openCount, 1);
  } finally {
    await page.run(() => window.__restoreDbUpdate());
  }
});

test('opening a card whose record is gone shows the not-found toast', async () => {
  await page.run(() => fmUnlockFlow('missing'));
  assert.deepEqual(await toasts(), [['Il vault condiviso non è presente su questo dispositivo.', 'error']]);
  assert.equal(await page.run(() => document.getElementById('modalRoot').children.length), 0);
});

test('import through the picker: bad files are counted, good ones stored whole with the local fields', async () => {
  const write = (name, content) => {
    const file = path.join(tmp, name);
    fs.writeFileSync(file, content);
    return file;
  };
  const { displayName, savedAt, ...fileA } = storedRecord('imp-a', {
    fileName: 'a.pdf',
    openCount: 0,
    unknown: { keep: true },
  });
  const files = [
    write('a.vault', JSON.stringify(fileA)),
    write('broken.vault', '{"format":"drevanto-web",'),
    write('b.json', JSON.stringify({ format: 'drevanto-web', id: 'imp-b', ciphertext: 'x', fileName: 'b.txt' })),
  ];
  await page.run(() =>
    dbPut({ id: 'imp-a', displayName: 'Renamed', openCount: 2, lastOpenedAt: '2026-01-01T00:00:00.000Z' }),
  );
  const importedFrom = Date.now();
  await (await byId('fmImportInput')).sendKeys(files.join('\n'));
  await eventually(page, () => window.__events.filter((e) => e.kind === 'toast').length === 2);
  assert.deepEqual(await toasts(), [
    ['2 vault importati nel file manager.', 'success'],
    ['Uno o più file non sono vault validi.', 'error'],
  ]);
  const { keys, ...stored } = await page.run(async () => {
    const r = await dbGet('imp-a');
    return { ...r, keys: Object.keys(r) };
  });
  const { savedAt: when, ...rest } = stored;
  assert.deepEqual(rest, { ...fileA, displayName: 'a.pdf' });
  assert.deepEqual(keys, [...Object.keys(fileA), 'displayName', 'savedAt']);
  assert.ok(Date.parse(when) >= importedFrom && Date.parse(when) <= Date.now(), when);
  assert.deepEqual(await activity(), ['Importato vault b.txt', 'Importato vault a.pdf']);
  assert.equal(await page.run(() => document.getElementById('fmImportInput').value), '');
  await eventually(page, () => document.querySelectorAll('#fmGrid .win-fm-card').length === 2);
});

test('the validity rule and repeated files in one import', async () => {
  const results = await page.run(async () => {
    const file = (value) => new File([typeof value === 'string' ? value : JSON.stringify(value)], 'x.vault');
    const good = { format: 'drevanto-web', id: 'same', ciphertext: 'c', fileName: 'same.txt' };
    const bad = [
      'null',
      '[]',
      '"text"',
      '5',
      { ...good, format: 'other' },
      { ...good, id: '' },
      { ...good, id: 0 },
      { ...good, id: false },
      { ...good, id: null },
      { format: 'drevanto-web', id: 'n' },
      { ...good, ciphertext: 0 },
      { ...good, id: { not: 'a key' } },
    ];
    window.__events = [];
    await importVaultFiles(bad.map(file));
    const afterBad = { toasts: window.__events.map((e) => e.message), count: (await dbGetAll()).length };
    window.__events = [];
    await importVaultFiles([file(good), file(good)]);
    return { afterBad, afterGood: { toasts: window.__events.map((e) => e.message), count: (await dbGetAll()).length } };
  });
  assert.deepEqual(results.afterBad, { toasts: ['Uno o più file non sono vault validi.'], count: 0 });
  assert.deepEqual(results.afterGood, { toasts: ['2 vault importati nel file manager.'], count: 1 });
  assert.deepEqual(await activity(), ['Importato vault same.txt', 'Importato vault same.txt']);
});

// The drawn grid, the counts and the kept summaries against what a fresh read of the store gives.
const matchesFreshRead = () =>
  page.run(async () => {
    await renderFileManager();
    const fresh = await dbGetAll();
    const expected = document.createElement('div');
    expected.innerHTML = visibleFmRecords(fresh, fmSearchTerm, fmSortMode).map(fmCardHtml).join('');
    return {
      grid:
        JSON.stringify([...document.getElementById('fmGrid').children].map((c) => c.outerHTML)) ===
        JSON.stringify([...expected.children].map((c) => c.outerHTML)),
      count: document.getElementById('fmCount').textContent === String(fresh.length),
      summaries: JSON.stringify(vaultSummaries) === JSON.stringify(fresh.map(summarizeVault)),
      cards: fresh.length,
    };
  });

test('the grid follows every write, and every failed write, as a fresh read of the store draws it', async () => {
  const steps = [
    [
      'put of mixed keys',
      async (records) => {
        for (const r of records) await dbPut(r);
      },
    ],
    [
      'the caller changes its object after the put',
      async () => {
        const record = { id: 'mutable', displayName: 'before', fileName: ['a'], size: 1 };
        await dbPut(record);
        record.displayName = 'after';
        record.fileName.push('b');
      },
    ],
    [
      'rename through the dialog',
      async () => {
        await fmRenameFlow('b');
        document.getElementById('modalPromptInput').value = 'Renamed b';
        document.getElementById('modalConfirmBtn').click();
        await window.testWaitFor(() => window.__events.some((e) => e.kind === 'toast'));
      },
    ],
    ['delete', () => dbDelete(5)],
    ['delete of a key range', () => dbDelete(IDBKeyRange.bound('m', 'n'))],
    [
      'import',
      () =>
        importVaultFiles([
          new File(
            [JSON.stringify({ format: 'drevanto-web', id: 'imp', ciphertext: 'x', fileName: 'imp.txt', size: 9 })],
            'imp.vault',
          ),
        ]),
    ],
    [
      'failed puts and deletes',
      async () => {
        const attempts = [() => dbPut({ id: { a: 1 } }), () => dbPut({ id: 'b', fn: () => 1 }), () => dbDelete(true)];
        for (const attempt of attempts)
          await attempt().then(
            () => {
              throw new Error('resolved');
            },
            () => {},
          );
      },
    ],
    [
      'writes aborted at commit',
      async () => {
        // Each request succeeds, then its transaction aborts, so nothing reaches the store.
        const methods = ['put', 'delete', 'clear'];
        const real = Object.fromEntries(methods.map((m) => [m, IDBObjectStore.prototype[m]]));
        for (const m of methods) {
          IDBObjectStore.prototype[m] = function (...args) {
            const request = real[m].apply(this, args);
            request.addEventListener('success', () => this.transaction.abort());
            return request;
          };
        }
        try {
          const attempts = [
            () => dbPut({ id: 'b', displayName: 'lost' }),
            () => dbPut({ id: 'new', displayName: 'lost' }),
            () => dbDelete('b'),
            () => dbClear(),
          ];
          for (const attempt of attempts)
            await attempt().then(
              () => {
                throw new Error('resolved');
              },
              () => {},
            );
        } finally {
          Object.assign(IDBObjectStore.prototype, real);
        }
      },
    ],
    ['clear', () => dbClear()],
    ['put after clear', () => dbPut({ id: 'z', displayName: 'last' })],
  ];
  await page.run(() => {
    window.testWaitFor = (predicate) =>
      new Promise((resolve) => {
        const poll = () => (predicate() ? resolve() : setTimeout(poll, 10));
        poll();
      });
  });
  const records = [
    storedRecord('b', { createdAt: '2026-03-01T00:00:00.000Z' }),
    storedRecord(5, { displayName: 'five' }),
    storedRecord([1, 2]),
    storedRecord('m1'),
    storedRecord('a', { size: 7, maxOpens: 3, openCount: 1, expiresAt: '2099-01-01T00:00:00.000Z' }),
  ];
  for (const sort of ['date-desc', 'name-asc']) {
    await page.run(async (sort) => {
      await dbClear();
      fmSortMode = sort;
    }, sort);
    for (const [name, step] of steps) {
      await page.run(
        async (src, records) => {
          window.__events = [];
          await new Function(`return (${src})`)()(records);
        },
        step.toString(),
        records,
      );
      const out = await matchesFreshRead();
      assert.deepEqual(
        { ...out, cards: undefined },
        { grid: true, count: true, summaries: true, cards: undefined },
        `${sort}: ${name}`,
      );
    }
  }
  assert.equal((await matchesFreshRead()).cards, 1);
});

test('writes started with the first reading of the store, before or after it, are all drawn', async () => {
  await store([storedRecord('a'), storedRecord('b'), storedRecord('c')]);
  const orders = [
    [
      'reading first',
      () => [
        renderFileManager(),
        dbPut(storedRecord('d')),
        dbDelete('a'),
        renderFileManager(),
        dbPut(storedRecord('b', { displayName: 'B2' })),
      ],
    ],
    [
      'writes first',
      () => [
        dbPut(storedRecord('e')),
        dbDelete('c'),
        renderFileManager(),
        dbClear(),
        dbPut(storedRecord('f')),
        renderFileManager(),
      ],
    ],
  ];
  for (const [name, start] of orders) {
    await page.run(
      async (src, recordSrc) => {
        window.storedRecord = new Function(`return (${recordSrc})`)();
        vaultSummaries = null;
        await Promise.all(new Function(`return (${src})`)()());
      },
      start.toString(),
      storedRecord.toString(),
    );
    const out = await matchesFreshRead();
    assert.deepEqual(
      { ...out, cards: undefined },
      { grid: true, count: true, summaries: true, cards: undefined },
      name,
    );
  }
});

test('redraws after the first hand out no stored ciphertext', async () => {
  await store([storedRecord('a', { displayName: 'Report.pdf' }), storedRecord('b', { displayName: 'notes.txt' })]);
  const handedOut = await page.run(async () => {
    // Every value the store hands the page goes through one of these two getters.
    const seen = [];
    const carries = (value) =>
      Array.isArray(value) ? value.some(carries) : Boolean(value && typeof value === 'object' && 'ciphertext' in value);
    const spies = [
      [IDBRequest.prototype, 'result'],
      [IDBCursorWithValue.prototype, 'value'],
    ].map(([proto, name]) => {
      const real = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, {
        ...real,
        get() {
          const value = real.get.call(this);
          if (carries(value)) seen.push(name);
          return value;
        },
      });
      return () => Object.defineProperty(proto, name, real);
    });
    // Every redraw, the ones that views and the language switch start on their own too.
    const drawing = new Set();
    const realRender = window.renderFileManager;
    window.renderFileManager = () => {
      const drawn = realRender();
      drawing.add(drawn);
      drawn.finally(() => drawing.delete(drawn));
      return drawn;
    };
    try {
      for (const term of ['R', 'Re', '', 'n']) {
        fmSearchTerm = term;
        await renderFileManager();
      }
      for (const sort of ['name-asc', 'size-desc', 'date-asc']) {
        fmSortMode = sort;
        await renderFileManager();
      }
      toggleLanguage();
      toggleLanguage();
      switchView('create');
      switchView('filemanager');
      await dbPut(storedRecord('c'));
      await renderFileManager();
      while (drawing.size) await Promise.allSettled([...drawing]);
    } finally {
      window.renderFileManager = realRender;
      spies.forEach((restore) => restore());
    }
    return seen;
  });
  assert.deepEqual(handedOut, []);
});

test('a card found before a redraw that keeps it is still the one clicked after it', async () => {
  await store([
    storedRecord('a', { displayName: 'alpha' }),
    storedRecord('b', { displayName: 'beta', createdAt: '2025-01-01T00:00:00.000Z' }),
  ]);
  const button = await page.driver.findElement(By.css('#fmGrid .win-fm-card[data-id="b"] [data-role="delete"]'));
  await page.run(async () => {
    fmSortMode = 'name-desc';
    await renderFileManager();
    fmSearchTerm = 'b';
    await renderFileManager();
  });
  await button.click();
  await eventually(page, () => document.getElementById('modalConfirmBtn'));
  await (await byId('modalConfirmBtn')).click();
  await eventually(page, () => window.__events.some((e) => e.kind === 'toast'));
  assert.deepEqual(
    (await page.run(() => dbGetAll())).map((r) => r.id),
    ['a'],
  );
});
