import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { eventually } from './page-spies.mjs';
import { setViewport } from './shell-helpers.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());
beforeEach(() =>
  page.run(() => {
    closeModal();
    document.getElementById('toastRoot').innerHTML = '';
    switchView('create');
  }),
);

const activeView = () =>
  page.run(() => [...document.querySelectorAll('.win-view.is-active')].map((v) => v.dataset.view));

test('formatDate writes the interface locale with seconds, and passes invalid times through', async () => {
  const got = await page.run(() => {
    const when = new Date(2026, 11, 14, 15, 4, 5).toISOString();
    const italian = formatDate(when);
    currentLang = 'en';
    const english = formatDate(when);
    currentLang = 'it';
    return { italian, english: english.replace(/\s/g, ' '), invalid: formatDate('not a time') };
  });
  assert.deepEqual(got, {
    italian: '14/12/2026, 15:04:05',
    english: '12/14/2026, 3:04:05 PM',
    invalid: 'Invalid Date',
  });
});

test('setStatus shows the dot of its state and the text', async () => {
  const cases = [
    ['busy', 'win-statusbar__dot is-busy'],
    ['error', 'win-statusbar__dot is-error'],
    ['', 'win-statusbar__dot'],
    ['done', 'win-statusbar__dot'],
  ];
  for (const [state, dotClass] of cases) {
    const got = await page.run((s) => {
      setStatus(s, `<b>${s}</b>`);
      const label = document.getElementById('statusText');
      return {
        dot: document.getElementById('statusDot').className,
        text: label.textContent,
        markup: !!label.querySelector('b'),
      };
    }, state);
    assert.deepEqual(got, { dot: dotClass, text: `<b>${state}</b>`, markup: false });
  }
});

test('a language switch rewrites the status bar in the state it is in', async () => {
  const got = await page.run(async () => {
    const read = () =>
      `${document.getElementById('statusDot').className}|${document.getElementById('statusText').textContent}`;
    const toggle = () => document.getElementById('langSwitch').click();
    const states = {
      busy: markStatusBusy,
      done: markStatusDone,
      error: markStatusError,
      ready: () =>
        new Promise((resolve) => {
          scheduleStatusReset(0);
          setTimeout(resolve, 20);
        }),
      plain: () => setStatus('error', 'a text of its own'),
    };
    const out = {};
    for (const [name, show] of Object.entries(states)) {
      await show();
      clearTimeout(statusResetTimer);
      toggle();
      const english = read();
      toggle();
      out[name] = [english, read()];
    }
    setStatus('', t('status.ready'));
    return out;
  });
  const [ready, busy, done, error] = [
    'win-statusbar__dot|',
    'win-statusbar__dot is-busy|',
    'win-statusbar__dot|',
    'win-statusbar__dot is-error|',
  ];
  assert.deepEqual(got, {
    busy: [`${busy}Processing...`, `${busy}In elaborazione...`],
    done: [`${done}Completed`, `${done}Completato`],
    error: [`${error}Error`, `${error}Errore`],
    ready: [`${ready}Ready`, `${ready}Pronto`],
    plain: [`${error}a text of its own`, `${error}a text of its own`],
  });
});

test('switchView shows one view and marks its navigation button; an unknown name shows none', async () => {
  const got = await page.run(() => {
    const marks = () => ({
      views: [...document.querySelectorAll('.win-view.is-active')].map((v) => v.dataset.view),
      nav: [...document.querySelectorAll('.win-nav__item.is-active')].map((v) => v.dataset.view),
    });
    document.querySelector('.win-nav__item[data-view="activity"]').click();
    const activity = marks();
    switchView('nowhere');
    return { activity, nowhere: marks() };
  });
  assert.deepEqual(got, { activity: { views: ['activity'], nav: ['activity'] }, nowhere: { views: [], nav: [] } });
});

test('a details tab shows its own panel only', async () => {
  const got = await page.run(() => {
    document.querySelector('.win-details__tab[data-panel="share"]').click();
    const active = [...document.querySelectorAll('.win-details .is-active')].map(
      (el) => el.className.split(' ')[0] + ':' + el.dataset.panel,
    );
    document.querySelector('.win-details__tab[data-panel="preview"]').click();
    return active;
  });
  assert.deepEqual(got, ['win-details__tab:share', 'win-details__panel:share']);
});

test('Ctrl shortcuts go by the produced letter, also inside a text field and under a dialog', async () => {
  const { driver } = page;
  await page.run(() => switchView('activity'));
  await driver
    .actions()
    .keyDown(Key.CONTROL)
    .keyDown(Key.SHIFT)
    .sendKeys('n')
    .keyUp(Key.SHIFT)
    .keyUp(Key.CONTROL)
    .perform();
  assert.deepEqual(await activeView(), ['create']);

  await driver.actions().sendKeys('n').perform();
  assert.deepEqual(await activeView(), ['create']);

  await page.run(() => promptModal({ title: 'T', label: 'L' }));
  await driver.findElement({ id: 'modalPromptInput' }).sendKeys(Key.chord(Key.CONTROL, 'o'));
  assert.deepEqual(await activeView(), ['open']);
  assert.equal(await page.run(() => !!document.getElementById('modalOverlay')), true);

  await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
  assert.equal(await page.run(() => document.activeElement.id), 'globalSearch');
});

test('Ctrl+F with the search hidden moves the focus nowhere but still takes the key', async () => {
  await setViewport(page, 800, 600);
  try {
    const got = await page.run(() => {
      document.body.focus();
      const before = document.activeElement;
      const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return { prevented: event.defaultPrevented, stayed: document.activeElement === before };
    });
    assert.deepEqual(got, { prevented: true, stayed: true });
  } finally {
    await setViewport(page, 1300, 700);
  }
});

test('without a native host the window buttons show their notices and ask before closing', async () => {
  const got = await page.run(async () => {
    const toastTexts = () =>
      [...document.querySelectorAll('#toastRoot .win-toast')].map((el) => `${el.className}|${el.textContent}`);
    document.getElementById('winMinimize').click();
    document.getElementById('winClose').click();
    const dialog = {
      title: document.querySelector('.win-modal__title').textContent,
      confirm: document.getElementById('modalConfirmBtn').className,
    };
    document.getElementById('modalConfirmBtn').click();
    return { dialog, toasts: toastTexts(), open: !!document.getElementById('modalOverlay') };
  });
  assert.deepEqual(got, {
    dialog: { title: "Chiudere l'applicazione?", confirm: 'win-btn win-btn--danger' },
    toasts: [
      'win-toast is-info|La minimizzazione richiede il wrapper desktop.',
      'win-toast is-info|Chiusura non disponibile nel browser. Chiudi la scheda per uscire.',
    ],
    open: false,
  });
});

test('a native host object takes over the window buttons', async () => {
  const got = await page.run(() => {
    const calls = [];
    window.vaultHost = {
      minimize: () => calls.push('minimize'),
      toggleMaximize: () => calls.push('maximize'),
      close: () => calls.push('close'),
    };
    try {
      document.getElementById('winMinimize').click();
      document.getElementById('winMaximize').click();
      document.getElementById('winClose').click();
      document.getElementById('modalConfirmBtn').click();
      return {
        calls,
        toasts: document.querySelectorAll('#toastRoot .win-toast').length,
        fullscreen: !!document.fullscreenElement,
      };
    } finally {
      delete window.vaultHost;
    }
  });
  assert.deepEqual(got, { calls: ['minimize', 'maximize', 'close'], toasts: 0, fullscreen: false });
});

test('the maximise button enters full-screen mode and a second click leaves it', async () => {
  // Each switch ends with a fullscreenchange event (or a fullscreenerror); the state is read then.
  await page.run(() => {
    window.testFullscreenChanges = 0;
    for (const type of ['fullscreenchange', 'fullscreenerror']) {
      document.addEventListener(type, () => window.testFullscreenChanges++);
    }
  });
  const fullscreenAfter = (changes) =>
    eventually(page, (n) => window.testFullscreenChanges >= n && { on: !!document.fullscreenElement }, changes);
  await page.driver.findElement({ id: 'winMaximize' }).click();
  const entered = (await fullscreenAfter(1)).on;
  await page.driver.findElement({ id: 'winMaximize' }).click();
  const left = (await fullscreenAfter(2)).on;
  assert.deepEqual({ entered, left }, { entered: true, left: false });
});
