// The page by keyboard alone: what Tab reaches, the pick zones,
// the dialogs' focus, the card menu, and the name every control gives a screen reader.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { storedRecord } from './page-spies.mjs';
import { installPageHelpers } from './workflow-fixtures.mjs';

const CARD_ID = 'kb-card';
const CARD = `#fmGrid .win-fm-card[data-id="${CARD_ID}"]`;

let page;
before(async () => {
  page = await openPage();
  await installPageHelpers(page);
  await page.run(async (record) => {
    await dbPut(record);
    // A short name for each control, the same in every language.
    window.testControlName = (el) => {
      if (el.id) return `#${el.id}`;
      const card = el.closest('.win-fm-card');
      if (card) return `card ${el.dataset.role}`;
      for (const key of ['view', 'panel', 'toggleFor', 'value', 'action']) {
        if (el.dataset[key] !== undefined) return `.${el.className.split(' ')[0]}[${key}=${el.dataset[key]}]`;
      }
      return el.outerHTML.slice(0, 60);
    };
    window.testShown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  }, storedRecord(CARD_ID));
});
after(() => page?.close());
beforeEach(() =>
  page.run(async (id) => {
    closeModal();
    closeContextMenu();
    if (currentLang !== 'it') toggleLanguage();
    if (currentTheme !== 'light') toggleTheme();
    switchView('create');
    document.activeElement?.blur();
    await renderFileManager();
    await window.testWaitFor(() => document.querySelector(`#fmGrid .win-fm-card[data-id="${id}"]`));
  }, CARD_ID),
);

const press = (...keys) =>
  page.driver
    .actions()
    .sendKeys(...keys)
    .perform();
const pressShiftTab = () => page.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
const focused = () => page.run(() => window.testControlName(document.activeElement));
const focusOn = (selector) =>
  page.run((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'center' });
    el.focus();
  }, selector);

// Every control Tab reaches from the top of the page, once round.
async function tabRound() {
  const seen = [];
  for (let i = 0; i < 80; i++) {
    await press(Key.TAB);
    const name = await focused();
    if (seen[0] === name) break;
    seen.push(name);
  }
  return seen;
}

// How each control shows its focus is the end-to-end tests' (tests/e2e/keyboard.test.mjs):
// several page sessions share one display here, and only one window holds the keyboard focus.
test('Tab reaches the pick zones between the navigation and the password', async () => {
  const rounds = {};
  for (const view of ['create', 'open', 'filemanager']) {
    await page.run((view) => {
      switchView(view);
      document.activeElement?.blur();
    }, view);
    rounds[view] = await tabRound();
  }
  const after = (list, name) => list[list.indexOf(name) + 1];
  assert.equal(after(rounds.create, '.win-nav__item[view=activity]'), '#dropzone');
  assert.equal(after(rounds.create, '#dropzone'), '#password');
  assert.equal(after(rounds.open, '.win-nav__item[view=activity]'), '#dropzoneOpen');
  assert.equal(after(rounds.open, '#dropzoneOpen'), '#unlockPassword');
  assert.equal(after(rounds.filemanager, '#fmSort'), '#fmImportBtn');
});

test('Enter and Space on a pick zone open its picker once, as a click does', async () => {
  const cases = [
    // [view, control, its file input, key]
    ['create', '#dropzone', 'fileInput', Key.ENTER],
    ['create', '#dropzone', 'fileInput', Key.SPACE],
    ['open', '#dropzoneOpen', 'vaultInput', Key.ENTER],
    ['open', '#dropzoneOpen', 'vaultInput', Key.SPACE],
    ['filemanager', '#fmImportBtn', 'fmImportInput', Key.ENTER],
    ['filemanager', '#fmImportBtn', 'fmImportInput', Key.SPACE],
  ];
  for (const [view, control, inputId, key] of cases) {
    await page.run(
      (view, inputId) => {
        switchView(view);
        window.testPicker = [];
        const input = document.getElementById(inputId);
        // The picker is shown on the input's click; under automation it answers "cancel".
        for (const type of ['click', 'cancel'])
          input.addEventListener(type, () => window.testPicker.push(type), { once: true });
      },
      view,
      inputId,
    );
    await focusOn(control);
    await press(key);
    const seen = await page.run(async () => {
      await window.testWaitFor(() => window.testPicker.includes('cancel')).catch(() => {});
      return { picker: window.testPicker };
    });
    assert.deepEqual(seen.picker, ['click', 'cancel'], `${control} ${key === Key.ENTER ? 'Enter' : 'Space'}`);
  }
});

// Opens each dialog from the keyboard, the way a user reaches it.
const DIALOGS = [
  // [name, view, opener, focus when open]
  ['close the window', 'create', '#winClose', '#modalCancelBtn'],
  ['delete a card', 'filemanager', `${CARD} [data-role="delete"]`, '#modalCancelBtn'],
  ['clear the file manager', 'filemanager', '#fmClearBtn', '#modalCancelBtn'],
  ['open a card', 'filemanager', `${CARD} [data-role="unlock"]`, '#modalPasswordInput'],
];

test('a dialog takes the focus, keeps Tab inside while open and gives it back when it closes', async () => {
  for (const [name, view, opener, first] of DIALOGS) {
    for (const close of ['Escape', 'Cancel']) {
      await page.run((view) => switchView(view), view);
      await focusOn(opener);
      await press(Key.ENTER);
      await page.run(() => window.testWaitFor(() => document.querySelector('#modalRoot .win-modal')));
      assert.equal(await focused(), first, `${name}: focus when open`);
      const walk = [];
      for (let i = 0; i < 4; i++) {
        await press(Key.TAB);
        walk.push(await page.run(() => document.getElementById('modalRoot').contains(document.activeElement)));
      }
      await pressShiftTab();
      walk.push(await page.run(() => document.getElementById('modalRoot').contains(document.activeElement)));
      assert.deepEqual(walk, [true, true, true, true, true], `${name}: Tab stays inside`);
      if (close === 'Escape') await press(Key.ESCAPE);
      else {
        await focusOn('#modalCancelBtn');
        await press(Key.ENTER);
      }
      const back = await page.run(
        (opener) => ({
          open: Boolean(document.querySelector('#modalRoot .win-modal')),
          onOpener: document.activeElement === document.querySelector(opener),
        }),
        opener,
      );
      assert.deepEqual(back, { open: false, onOpener: true }, `${name}: closed by ${close}`);
    }
  }
});

test('the text dialog keeps its text selected, and a dialog replacing another gives focus back to the first opener', async () => {
  await page.run(() => switchView('filemanager'));
  await focusOn('#fmClearBtn');
  await page.run(() => promptModal({ title: 'Rename', label: 'Name', value: 'old name', onConfirm: () => {} }));
  const prompt = await page.run(() => {
    const input = document.activeElement;
    return { id: input.id, selected: input.value.slice(input.selectionStart, input.selectionEnd) };
  });
  assert.deepEqual(prompt, { id: 'modalPromptInput', selected: 'old name' });
  await page.run(() => confirmModal({ title: 'Sure?', text: 'Really', onConfirm: () => {} }));
  assert.equal(await focused(), '#modalConfirmBtn', 'a confirmation without danger focuses its confirm button');
  await press(Key.ESCAPE);
  assert.equal(await focused(), '#fmClearBtn');
});

test('a card menu opened by keyboard takes the focus; Up and Down go round, Enter chooses, Escape and Tab close it', async () => {
  await page.run(() => switchView('filemanager'));
  const menuButton = `${CARD} [data-role="menu"]`;
  const menuOpen = () => page.run(() => Boolean(document.querySelector('#ctxMenuRoot .win-ctxmenu')));
  await focusOn(menuButton);
  await press(Key.ENTER);
  const steps = [await focused()];
  for (const key of [Key.ARROW_DOWN, Key.ARROW_UP, Key.ARROW_UP, Key.ARROW_DOWN, Key.ESCAPE]) {
    await press(key);
    steps.push(await focused());
  }
  const item = (action) => `.win-ctxmenu__item[action=${action}]`;
  assert.deepEqual(steps, [item('open'), item('download'), item('open'), item('delete'), item('open'), 'card menu']);
  assert.equal(await menuOpen(), false, 'Escape closes the menu');

  // Tab leaves the menu from its button, to the control after it, and closes it.
  await press(Key.ENTER, Key.ARROW_DOWN, Key.TAB);
  assert.deepEqual([await focused(), await menuOpen()], ['card unlock', false], 'Tab');
  await focusOn(menuButton);
  await press(Key.ENTER, Key.ARROW_DOWN);
  await pressShiftTab();
  assert.deepEqual([await focused(), await menuOpen()], ['#fmClearBtn', false], 'Shift+Tab');

  await focusOn(menuButton);
  await press(Key.ENTER);
  for (const key of [Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN]) await press(key);
  assert.equal(await focused(), item('rename'));

  await press(Key.ENTER);
  await page.run(() => window.testWaitFor(() => document.getElementById('modalPromptInput')));
  assert.equal(await focused(), '#modalPromptInput', 'Enter chose the rename entry');
  assert.equal(await page.run(() => Boolean(document.querySelector('#ctxMenuRoot .win-ctxmenu'))), false);
  await press(Key.ESCAPE);
  assert.equal(
    await page.run((s) => document.activeElement === document.querySelector(s), menuButton),
    true,
    'focus is back on the menu button',
  );

  // A rename redraws the card: its new menu button takes the focus over.
  await press(Key.ENTER, Key.ARROW_UP, Key.ARROW_UP, Key.ENTER);
  await page.run(() => window.testWaitFor(() => document.getElementById('modalPromptInput')));
  await press('renamed.txt', Key.ENTER);
  const renamed = await page.run(async (card) => {
    await window.testWaitFor(() => document.querySelector(`${card} .win-fm-card__name`)?.textContent === 'renamed.txt');
    return document.activeElement === document.querySelector(`${card} [data-role="menu"]`);
  }, CARD);
  assert.equal(renamed, true, "focus is on the redrawn card's menu button");

  // The mouse road: the menu opens and the focus stays where the click left it.
  const button = await page.driver.findElement({ css: menuButton });
  await button.click();
  assert.equal(await page.run(() => document.getElementById('ctxMenuRoot').contains(document.activeElement)), false);
});

// Every control the user can meet, scene by scene, and its computed name in Italian and English.
const SCENES = [
  [
    'frame',
    () => {
      switchView('create');
      return '.win-titlebar, .win-nav, .win-details';
    },
  ],
  [
    'create',
    () => {
      switchView('create');
      return '.win-view[data-view="create"]';
    },
  ],
  [
    'open',
    () => {
      switchView('open');
      return '.win-view[data-view="open"]';
    },
  ],
  [
    'filemanager',
    () => {
      switchView('filemanager');
      return '.win-view[data-view="filemanager"]';
    },
  ],
  [
    'pdf',
    () => {
      switchView('pdf');
      return '.win-view[data-view="pdf"]';
    },
  ],
  [
    'card menu',
    () => {
      switchView('filemanager');
      openFmContextMenu(10, 10, 'kb-card');
      return '#ctxMenuRoot';
    },
  ],
  [
    'confirmation',
    () => {
      confirmModal({ title: 'x', text: 'y', confirmLabel: t('modal.delete'), danger: true });
      return '#modalRoot';
    },
  ],
  [
    'text dialog',
    () => {
      promptModal({ title: 'x', label: t('fm.renameLabel'), value: 'a' });
      return '#modalRoot';
    },
  ],
  [
    'password dialog',
    () => {
      passwordModal({ title: 'x', text: 'y', placeholder: t('unlock.placeholder') });
      return '#modalRoot';
    },
  ],
];

const NAMES = {
  frame: [
    ['#globalSearch', 'Cerca nel file manager... Ctrl+F', 'Search file manager... Ctrl+F'],
    ['#langSwitch', '🇮🇹 IT', '🇬🇧 EN'],
    ['#themeToggle', 'Cambia tema', 'Switch theme'],
    ['#winMinimize', 'Riduci a icona', 'Minimize'],
    ['#winMaximize', 'Ingrandisci', 'Maximize'],
    ['#winClose', 'Chiudi', 'Close'],
    ['.win-nav__item[view=create]', 'Crea vault', 'Create vault'],
    ['.win-nav__item[view=open]', 'Apri vault', 'Open vault'],
    ['.win-nav__item[view=filemanager]', 'File manager 1', 'File manager 1'],
    ['.win-nav__item[view=pdf]', 'PDF Recap', 'PDF Recap'],
    ['.win-nav__item[view=activity]', 'Attività', 'Activity'],
    ['#detailsTabPreview', 'Anteprima', 'Preview'],
    ['#detailsTabDetails', 'Dettagli', 'Details'],
    ['#detailsTabShare', 'Condividi', 'Share'],
  ],
  create: [
    [
      '#dropzone',
      'Trascina qui il file da proteggere oppure sfoglia dal computer',
      'Drop the file to protect here or browse from your computer',
    ],
    ['#password', 'Password', 'Password'],
    ['.win-field__reveal[toggleFor=password]', 'Mostra o nascondi la password', 'Show or hide the password'],
    ['#confirmPassword', 'Conferma password', 'Confirm password'],
    ['.win-field__reveal[toggleFor=confirmPassword]', 'Mostra o nascondi la password', 'Show or hide the password'],
    ['#securityLevel', 'Livello di sicurezza', 'Security level'],
    ['#expiresAt', 'Scadenza (max 1 giorno)', 'Expiration (max 1 day)'],
    ['.win-chip[value=0]', 'Illimitate', 'Unlimited'],
    ['.win-chip[value=1]', '1', '1'],
    ['.win-chip[value=3]', '3', '3'],
    ['.win-chip[value=5]', '5', '5'],
    ['.win-chip[value=10]', '10', '10'],
    ['#saveToFileManager', 'Salva questo vault nel file manager locale', 'Save this vault to the local file manager'],
    ['#createVaultBtn', 'Crea vault', 'Create vault'],
    ['#downloadVaultBtn', 'Scarica .vault', 'Download .vault'],
    ['#downloadRecapPdfBtn', 'PDF Recap', 'PDF Recap'],
  ],
  open: [
    [
      '#dropzoneOpen',
      'Trascina qui il file .vault oppure sfoglia dal computer',
      'Drop the .vault file here or browse from your computer',
    ],
    ['#unlockPassword', 'Password', 'Password'],
    ['.win-field__reveal[toggleFor=unlockPassword]', 'Mostra o nascondi la password', 'Show or hide the password'],
    [
      '#openSaveToFileManager',
      "Salva questo vault nel file manager dopo l'apertura",
      'Save this vault to the file manager after opening',
    ],
    ['#openVaultBtn', 'Apri vault', 'Open vault'],
    ['#downloadOpenBtn', 'Scarica contenuto', 'Download content'],
  ],
  filemanager: [
    ['#fmSearch', 'Cerca per nome...', 'Search by name...'],
    ['#fmSort', 'Ordina per', 'Sort by'],
    ['#fmImportBtn', 'Importa .vault', 'Import .vault'],
    ['#fmClearBtn', 'Svuota tutto', 'Clear all'],
    ['card menu', 'Menu', 'Menu'],
    ['card unlock', 'Apri', 'Open'],
    ['card download', 'Scarica', 'Download'],
    ['card delete', 'Elimina', 'Delete'],
  ],
  pdf: [
    ['#pdfLanguage', 'Lingua PDF', 'PDF language'],
    ['#downloadRecapPdfBtn2', 'PDF Recap', 'PDF Recap'],
  ],
  'card menu': [
    ['.win-ctxmenu__item[action=open]', 'Apri', 'Open'],
    ['.win-ctxmenu__item[action=download]', 'Scarica', 'Download'],
    ['.win-ctxmenu__item[action=copylink]', 'Copia link', 'Copy link'],
    ['.win-ctxmenu__item[action=rename]', 'Rinomina', 'Rename'],
    ['.win-ctxmenu__item[action=delete]', 'Elimina', 'Delete'],
  ],
  confirmation: [
    ['#modalCancelBtn', 'Annulla', 'Cancel'],
    ['#modalConfirmBtn', 'Elimina', 'Delete'],
  ],
  'text dialog': [
    ['#modalPromptInput', 'Nuovo nome', 'New name'],
    ['#modalCancelBtn', 'Annulla', 'Cancel'],
    ['#modalConfirmBtn', 'Salva', 'Save'],
  ],
  'password dialog': [
    ['#modalPasswordInput', 'Password del vault', 'Vault password'],
    ['#modalPasswordReveal', 'Mostra o nascondi la password', 'Show or hide the password'],
    ['#modalCancelBtn', 'Annulla', 'Cancel'],
    ['#modalConfirmBtn', 'Sblocca', 'Unlock'],
  ],
};

test('every button, input and select the user meets has its name in the interface language', async () => {
  for (const [lang, column] of [
    ['it', 1],
    ['en', 2],
  ]) {
    for (const [scene, show] of SCENES) {
      const controls = await page.run(
        (lang, showSrc) => {
          if (currentLang !== lang) toggleLanguage();
          const selector = new Function(`return (${showSrc})()`)();
          return [...document.querySelectorAll(selector)]
            .flatMap((area) => [...area.querySelectorAll('button, input, select, textarea, a[href], [role="button"]')])
            .filter(window.testShown)
            .map((el) => ({ name: window.testControlName(el), el }));
        },
        lang,
        show.toString(),
      );
      const got = [];
      for (const { name, el } of controls) got.push([name, await el.getAccessibleName()]);
      const want = NAMES[scene].map((row) => [row[0], row[column]]);
      assert.deepEqual(
        got.map(([n, label]) => [n, label.replace(/\s+/g, ' ').trim()]),
        want,
        `${scene} in ${lang}`,
      );
      await page.run(() => {
        closeModal();
        closeContextMenu();
      });
    }
  }
});
