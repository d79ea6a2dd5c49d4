import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { assemblePage } from '../../scripts/assemble-page.mjs';
import { ensureFormFixture } from './shell-helpers.mjs';

// The page as served, behind a local storage that refuses every use (as a blocked one does).
const BLOCKED_STORAGE_PAGE = assemblePage().replace(
  '<head>',
  `<head>
<script>
for (const name of ['getItem', 'setItem', 'removeItem', 'clear']) {
  Storage.prototype[name] = () => { throw new DOMException('The operation is insecure.', 'SecurityError'); };
}
</script>`,
);

let page;
before(async () => {
  page = await openPage({ overrides: { '/blocked-storage.html': BLOCKED_STORAGE_PAGE } });
  await ensureFormFixture(page);
});
after(() => page?.close());
beforeEach(() =>
  page.run(() => {
    localStorage.removeItem('vault-activity');
    window.imported = [];
    window.importVaultFiles = async (files) => {
      window.imported.push(files.map((f) => f.name));
    };
    switchView('create');
  }),
);

test('password strength lights bars by score', async () => {
  const cases = [
    ['', 0, null],
    ['abcdefgh', 1, 'is-on-weak'],
    ['12345678', 1, 'is-on-weak'],
    ['abcdefgH', 2, 'is-on-mid'],
    ['àèìòùéí1', 2, 'is-on-mid'],
    ['Abcdefg1!', 3, 'is-on-strong'],
    ['Abcdefghi1!x', 4, 'is-on-strong'],
  ];
  for (const [pw, score, cls] of cases) {
    const got = await page.run((value) => {
      const input = document.getElementById('password');
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const bars = [...document.querySelectorAll('#passwordStrength .win-strength__bar')].map(
        (bar) => bar.className.replace('win-strength__bar', '').trim() || null,
      );
      return { score: scorePassword(value), bars };
    }, pw);
    const lit = Array.from({ length: 4 }, (_, i) => (i < score ? cls : null));
    assert.deepEqual(got, { score, bars: lit }, JSON.stringify(pw));
  }
});

test('the match hint follows both fields in the language of the keystroke', async () => {
  const type = (id, value) =>
    page.run(
      (id, value) => {
        const input = document.getElementById(id);
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        const hint = document.getElementById('passwordMatchHint');
        return [hint.textContent, hint.classList.contains('is-error')];
      },
      id,
      value,
    );
  await type('password', '');
  assert.deepEqual(await type('confirmPassword', 'abc'), ['Le password non coincidono.', true]);
  assert.deepEqual(await type('password', 'abc'), ['Le password coincidono.', false]);
  await page.run(() => (currentLang = 'en'));
  assert.deepEqual(await type('confirmPassword', 'abcd'), ['Passwords do not match.', true]);
  assert.deepEqual(await type('password', 'abcd'), ['Passwords match.', false]);
  await page.run(() => (currentLang = 'it'));
  assert.deepEqual(await type('confirmPassword', ''), ['', false]);
});

test('a reveal button switches its named input between hidden and shown', async () => {
  const got = await page.run(() => {
    const input = document.getElementById('password');
    const button = document.querySelector('[data-toggle-for="password"]');
    button.click();
    const shown = input.type;
    button.click();
    const stray = document.createElement('button');
    stray.dataset.toggleFor = 'noSuchInput';
    document.body.appendChild(stray);
    stray.click();
    stray.remove();
    return [shown, input.type];
  });
  assert.deepEqual(got, ['text', 'password']);
});

// Drops synthesised in the page with a real DataTransfer.
const dropFiles = (targetSelector, files) =>
  page.run(
    async (selector, specs) => {
      const transfer = new DataTransfer();
      for (const [name, size, type] of specs) transfer.items.add(new File([new Uint8Array(size)], name, { type }));
      const target = document.querySelector(selector);
      const fire = (type) =>
        target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      fire('dragenter');
      fire('dragover');
      const overlayDuring = document.getElementById('dragOverlay').classList.contains('is-active');
      const zone = target.closest('.win-dropzone');
      const zoneMarked = zone ? zone.classList.contains('is-dragover') : null;
      fire('drop');
      await new Promise((resolve) => setTimeout(resolve, 0));
      const line = (id) => {
        const el = document.getElementById(id);
        return el.classList.contains('is-hidden') ? null : el.textContent;
      };
      return {
        overlayDuring,
        zoneMarked,
        overlayAfter: document.getElementById('dragOverlay').classList.contains('is-active'),
        depth: dragDepth,
        view: document.querySelector('.win-view.is-active').dataset.view,
        createFile: document.getElementById('fileInput').files[0]?.name ?? null,
        openFile: document.getElementById('vaultInput').files[0]?.name ?? null,
        createLine: line('createFileName'),
        openLine: line('openFileName'),
        imported: window.imported,
      };
    },
    targetSelector,
    files,
  );

test('a drop on the open zone takes its first file whatever its type', async () => {
  await page.run(() => switchView('open'));
  const got = await dropFiles('#dropzoneOpen', [
    ['notes.txt', 1280, 'text/plain'],
    ['second.vault', 5, ''],
  ]);
  assert.equal(got.openFile, 'notes.txt');
  assert.equal(got.openLine, 'notes.txt · 1.3 KB');
  assert.deepEqual([got.zoneMarked, got.overlayDuring, got.overlayAfter, got.depth], [true, true, false, 0]);
  assert.deepEqual(got.imported, [], "a zone drop is the zone's alone");
  assert.equal(got.view, 'open');
});

test('a window-wide drop imports the vault files, any case, and ignores the rest', async () => {
  const got = await dropFiles('.win-statusbar', [
    ['a.vault', 10, ''],
    ['notes.txt', 3, 'text/plain'],
    ['B.VAULT', 10, ''],
  ]);
  assert.deepEqual(got.imported, [['a.vault', 'B.VAULT']]);
  assert.equal(got.overlayAfter, false);
});

test('a window-wide drop of another file shows the create view with it chosen', async () => {
  await page.run(() => switchView('activity'));
  const got = await dropFiles('.win-statusbar', [['photo.png', 2048, 'image/png']]);
  assert.deepEqual(
    [got.view, got.createFile, got.createLine, got.imported],
    ['create', 'photo.png', 'photo.png · 2.0 KB', []],
  );
});

test('a drag that passes over the window and leaves hides the overlay and resets the counter', async () => {
  const got = await page.run(() => {
    const fire = (el, type) =>
      el.dispatchEvent(new DragEvent(type, { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true }));
    const a = document.querySelector('.win-titlebar');
    const b = document.querySelector('.win-statusbar');
    fire(a, 'dragenter');
    fire(b, 'dragenter');
    fire(a, 'dragleave');
    const between = document.getElementById('dragOverlay').classList.contains('is-active');
    fire(b, 'dragleave');
    fire(b, 'dragleave');
    return { between, after: document.getElementById('dragOverlay').classList.contains('is-active'), depth: dragDepth };
  });
  assert.deepEqual(got, { between: true, after: false, depth: 0 });
});

test('a zone stays marked while the drag moves over its own children and unmarks when it leaves', async () => {
  const got = await page.run(() => {
    const fire = (el, type) =>
      el.dispatchEvent(new DragEvent(type, { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true }));
    const zone = document.getElementById('dropzone');
    const title = zone.querySelector('.win-dropzone__title');
    const marked = () => zone.classList.contains('is-dragover');
    const seen = [];
    // The enter of the next element comes before the leave of the one before.
    fire(zone, 'dragenter');
    fire(title, 'dragenter');
    fire(zone, 'dragleave');
    seen.push(marked());
    fire(zone, 'dragenter');
    fire(title, 'dragleave');
    seen.push(marked());
    fire(zone, 'dragleave');
    seen.push(marked());
    // A drop clears it whatever was counted.
    fire(zone, 'dragenter');
    fire(title, 'dragenter');
    fire(title, 'drop');
    seen.push(marked());
    fire(zone, 'dragenter');
    seen.push(marked());
    fire(zone, 'dragleave');
    seen.push(marked());
    return seen;
  });
  assert.deepEqual(got, [true, true, false, false, true, false]);
});

test('a click on a zone opens its picker once', async () => {
  const got = await page.run(() => {
    const input = document.getElementById('fileInput');
    let opened = 0;
    input.click = () => opened++;
    document.querySelector('#dropzone .win-dropzone__title').click();
    delete input.click;
    return opened;
  });
  assert.equal(got, 1);
});

test('the log keeps the 30 newest lines, shown newest first and as text', async () => {
  const got = await page.run(() => {
    for (let i = 1; i <= 31; i++) logActivity(`action ${i} <b>&</b>`);
    const stored = JSON.parse(localStorage.getItem('vault-activity'));
    const items = [...document.querySelectorAll('#activityLogDesktop .win-activity-item')];
    return {
      count: stored.length,
      first: stored[0].split(' - ')[1],
      last: stored.at(-1).split(' - ')[1],
      shown: items.length,
      shownFirst: items[0].textContent.split(' - ')[1],
      bold: document.querySelectorAll('#activityLogDesktop b').length,
    };
  });
  assert.deepEqual(got, {
    count: 30,
    first: 'action 31 <b>&</b>',
    last: 'action 2 <b>&</b>',
    shown: 30,
    shownFirst: 'action 31 <b>&</b>',
    bold: 0,
  });
});

test('the log keeps every line up to 30 and drops the oldest beyond', async () => {
  const got = await page.run(() =>
    [29, 30, 31].map((logged) => {
      localStorage.removeItem('vault-activity');
      for (let i = 1; i <= logged; i++) logActivity(`line ${i}`);
      const stored = JSON.parse(localStorage.getItem('vault-activity'));
      const shown = document.querySelectorAll('#activityLogDesktop .win-activity-item').length;
      return [logged, stored.length, stored.at(-1).split(' - ')[1], shown];
    }),
  );
  assert.deepEqual(got, [
    [29, 29, 'line 1', 29],
    [30, 30, 'line 1', 30],
    [31, 30, 'line 2', 30],
  ]);
});

test('a line logged in Italian keeps its text and date form after a switch to English', async () => {
  const got = await page.run(() => {
    logActivity(t('activity.created', { file: 'a.txt' }));
    document.getElementById('langSwitch').click();
    const line = document.querySelector('#activityLogDesktop .win-activity-item').textContent;
    document.getElementById('langSwitch').click();
    return line;
  });
  assert.match(got, /^\d{1,2}\/\d{1,2}\/\d{4}, \d{2}:\d{2}:\d{2} - Creato vault per a\.txt$/);
});

test('a stored log that is not a list of texts neither breaks drawing nor logging', async () => {
  const cases = ['not json', '{"a":1}', '"text"', 'null', '[1, null, "kept <i>line</i>"]'];
  for (const stored of cases) {
    const got = await page.run((value) => {
      localStorage.setItem('vault-activity', value);
      renderActivity();
      const before = [...document.querySelectorAll('#activityLogDesktop .win-activity-item')].map(
        (el) => el.textContent,
      );
      const empty = document.querySelector('#activityLogDesktop .win-activity-empty')?.textContent ?? null;
      logActivity('new line');
      return {
        before,
        empty,
        after: JSON.parse(localStorage.getItem('vault-activity')).map((line) => line.replace(/^.* - /, '')),
      };
    }, stored);
    const kept = stored.startsWith('[') ? ['kept <i>line</i>'] : [];
    assert.deepEqual(
      got,
      { before: kept, empty: kept.length ? null : 'Nessuna attività ancora.', after: ['new line', ...kept] },
      stored,
    );
  }
});

test('the language switch rewrites the keyed texts, placeholders, flag and label, and stores the choice', async () => {
  const read = () =>
    page.run(() => ({
      lang: document.documentElement.lang,
      stored: localStorage.getItem('vault-lang'),
      nav: document.querySelector('[data-i18n="nav.create"]').textContent,
      placeholder: document.getElementById('globalSearch').placeholder,
      flag: document.getElementById('langFlag').textContent,
      label: document.getElementById('langLabel').textContent,
      empty: document.querySelector('#activityLogDesktop').textContent,
    }));
  await page.run(() => document.getElementById('langSwitch').click());
  const english = await read();
  await page.run(() => document.getElementById('langSwitch').click());
  const italian = await read();
  assert.deepEqual(english, {
    lang: 'en',
    stored: 'en',
    nav: 'Create vault',
    placeholder: 'Search file manager...',
    flag: '🇬🇧',
    label: 'EN',
    empty: 'No activity yet.',
  });
  assert.deepEqual(italian, {
    lang: 'it',
    stored: 'it',
    nav: 'Crea vault',
    placeholder: 'Cerca nel file manager...',
    flag: '🇮🇹',
    label: 'IT',
    empty: 'Nessuna attività ancora.',
  });
});

test('stored language and theme outside the known values fall back and the first click restores them', async () => {
  await page.run(() => {
    localStorage.setItem('vault-lang', 'fr<b>');
    localStorage.setItem('vault-theme', 'purple');
  });
  await page.reload();
  const read = () =>
    page.run(() => {
      applyTheme();
      applyLanguage();
      return {
        lang: document.documentElement.lang,
        theme: document.documentElement.dataset.theme,
        bg: getComputedStyle(document.documentElement).getPropertyValue('--win-bg').trim().toUpperCase(),
        sun: document.getElementById('themeIcon').querySelectorAll('circle').length === 1,
        label: document.getElementById('langLabel').textContent,
        nav: document.querySelector('[data-i18n="nav.create"]').textContent,
        date: formatDate(new Date(2026, 0, 2, 13, 4, 5).toISOString()),
        storedLang: localStorage.getItem('vault-lang'),
        storedTheme: localStorage.getItem('vault-theme'),
      };
    });
  const start = await read();
  assert.deepEqual(start, {
    lang: 'fr<b>',
    theme: 'purple',
    bg: '#F3F3F3',
    sun: true,
    label: 'IT',
    nav: 'Crea vault',
    date: '2/1/2026, 13:04:05',
    storedLang: 'fr<b>',
    storedTheme: 'purple',
  });
  await page.run(() => {
    document.getElementById('langSwitch').click();
    document.getElementById('themeToggle').click();
  });
  const once = await read();
  assert.deepEqual([once.storedLang, once.storedTheme, once.lang, once.bg], ['it', 'light', 'it', '#F3F3F3']);
  await page.run(() => document.getElementById('themeToggle').click());
  const twice = await read();
  assert.deepEqual([twice.storedTheme, twice.theme, twice.bg, twice.sun], ['dark', 'dark', '#202020', false]);
  await page.run(() => {
    document.getElementById('themeToggle').click();
    localStorage.clear();
  });
});

test('a local storage that throws leaves the defaults in force and every control working', async () => {
  await page.reload('/blocked-storage.html');
  try {
    const got = await page.run(() => {
      const start = {
        lang: currentLang,
        theme: currentTheme,
        pdf: pdfLangOverride,
        label: document.getElementById('langLabel').textContent,
      };
      document.getElementById('langSwitch').click();
      document.getElementById('themeToggle').click();
      logActivity('still logged');
      return {
        start,
        after: {
          lang: document.documentElement.lang,
          label: document.getElementById('langLabel').textContent,
          theme: document.documentElement.dataset.theme,
        },
        log: document.getElementById('activityLogDesktop').textContent,
      };
    });
    assert.deepEqual(got, {
      start: { lang: 'it', theme: 'light', pdf: 'it', label: 'IT' },
      after: { lang: 'en', label: 'EN', theme: 'dark' },
      log: 'No activity yet.',
    });
  } finally {
    await page.reload('/index.html');
  }
});

test('a switch of language gives every translated text, placeholder and accessible name the new language', async () => {
  const read = () =>
    page.run(() => {
      const wrong = [];
      const check = (selector, key, value) => {
        for (const el of document.querySelectorAll(selector)) {
          const expected = t(el.dataset[key]);
          if (value(el) !== expected) wrong.push([el.dataset[key], value(el), expected]);
        }
        return document.querySelectorAll(selector).length;
      };
      const counts = [
        check('[data-i18n]', 'i18n', (el) => el.textContent),
        check('[data-i18n-placeholder]', 'i18nPlaceholder', (el) => el.placeholder),
        check('[data-i18n-aria-label]', 'i18nAriaLabel', (el) => el.getAttribute('aria-label')),
      ];
      return { lang: currentLang, wrong, named: counts.every((n) => n > 0) };
    });
  await page.run(() => {
    if (currentLang !== 'it') toggleLanguage();
    toggleLanguage();
  });
  const english = await read();
  await page.run(() => toggleLanguage());
  const italian = await read();
  assert.deepEqual(english, { lang: 'en', wrong: [], named: true });
  assert.deepEqual(italian, { lang: 'it', wrong: [], named: true });
});
