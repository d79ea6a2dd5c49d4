// What a screen reader hears and finds: live regions, states and values, errors tied to their
// fields, the focus at the moments it could be lost, and the structure of the visible text.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { storedRecord } from './page-spies.mjs';
import { installTestHost, resetPage } from './workflow-fixtures.mjs';

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
  await page.run(() => {
    // What WebKitGTK announces (tests/e2e/accessibility.test.mjs checks it over AT-SPI): a
    // change of the elements inside a live region (one added, or one replaced by a text),
    // unless it is hidden or outside the laid-out page; a text changed in place is not
    // announced. Each is [politeness, text].
    window.testHeard = [];
    const politeness = (el) => {
      let alert = false;
      for (let node = el; node && node !== document.body; node = node.parentElement) {
        if (node.getAttribute('aria-hidden') === 'true') return null;
        const role = node.getAttribute('role');
        if (role === 'alert') alert = true;
        const live = node.getAttribute('aria-live') || { alert: 'assertive', status: 'polite', log: 'polite' }[role];
        if (live) return alert ? 'assertive' : live === 'off' ? null : live;
      }
      return null;
    };
    new MutationObserver((records) => {
      for (const record of records) {
        const elementGone = [...record.removedNodes].some((node) => node instanceof Element);
        for (const node of record.addedNodes) {
          const el = node instanceof Element ? node : elementGone && record.target;
          if (!el || !el.isConnected || el.getClientRects().length === 0) continue;
          const live = politeness(el);
          if (live) window.testHeard.push([live, node.textContent.trim()]);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    // Picks a file and types the passwords of the create view, or a vault and its password.
    window.testFillCreate = (password = 'secret-1', confirmation = password) => {
      window.testPick('fileInput', new File(['hello'], 'notes.txt', { type: 'text/plain' }));
      document.getElementById('password').value = password;
      document.getElementById('confirmPassword').value = confirmation;
    };
    window.testFillOpen = async (password) => {
      const vault = await encryptVault(new File(['hello'], 'notes.txt', { type: 'text/plain' }), 'secret-1', {});
      window.testPick('vaultInput', new File([JSON.stringify(vault)], 'notes.vault'));
      document.getElementById('unlockPassword').value = password;
    };
    window.testUntilIdle = () =>
      window.testWaitFor(() => window.testProgressHidden() && !document.querySelector('.win-btn__spinner'));
  });
});
after(() => page?.close());
beforeEach(async () => {
  await resetPage(page);
  await page.run(() => {
    closeModal();
    closeContextMenu();
    if (currentLang !== 'it') toggleLanguage();
    switchView('create');
    clearTimeout(statusResetTimer);
    showStatusKey('', 'status.ready', { announce: false });
    window.testHeard.length = 0;
  });
});

// Runs `act` in the page and gives what was heard meanwhile.
async function heardDuring(act, ...args) {
  return page.run(
    async (src, args) => {
      window.testHeard.length = 0;
      await new Function(`return (${src})`)()(...args);
      await new Promise((resolve) => setTimeout(resolve));
      return window.testHeard;
    },
    act.toString(),
    args,
  );
}

test('each result is heard once: polite for news, assertive for errors, nothing for rewrites', async () => {
  await page.run((records) => Promise.all(records.map((r) => dbPut(r))), [storedRecord('card-a')]);
  const cases = [
    [
      'a create',
      async () => {
        window.testFillCreate();
        await createVault();
        await window.testUntilIdle();
      },
      [
        ['polite', 'Crittografia in corso...'],
        ['polite', 'In elaborazione...'],
        ['polite', 'Vault creato con successo.'],
        ['polite', 'Completato'],
      ],
    ],
    [
      'a create refused by its checks',
      async () => {
        window.testFillCreate('secret-1', 'other-1');
        await createVault();
      },
      [['assertive', 'La password deve essere inserita e coincidere.']],
    ],
    [
      'an open with a wrong password',
      async () => {
        switchView('open');
        await window.testFillOpen('wrong-1');
        await openVault();
        await window.testUntilIdle();
      },
      [
        ['polite', 'Decrittazione in corso...'],
        ['polite', 'In elaborazione...'],
        ['assertive', 'Password errata o file corrotto.'],
        ['polite', 'Errore'],
      ],
    ],
    [
      'an open',
      async () => {
        switchView('open');
        await window.testFillOpen('secret-1');
        await openVault();
        await window.testUntilIdle();
      },
      [
        ['polite', 'Decrittazione in corso...'],
        ['polite', 'In elaborazione...'],
        ['polite', 'Vault aperto correttamente.'],
        ['polite', 'Completato'],
      ],
    ],
    // The save's own message box is what is read; its toast stays quiet.
    [
      'a save from a card',
      async () => {
        switchView('filemanager');
        await renderFileManager();
        await fmDownload('card-a');
      },
      [
        ['polite', 'In elaborazione...'],
        ['polite', 'Completato'],
      ],
    ],
    [
      'a failed import',
      async () => {
        await importVaultFiles([new File(['not a vault'], 'x.vault')]);
      },
      [['assertive', 'Uno o più file non sono vault validi.']],
    ],
    // Lines heard before are written again in place.
    [
      'a language switch and the bar back at ready',
      async () => {
        showStatusLine(document.getElementById('createStatus'), 'error', { key: 'create.errorFile' });
        markStatusDone();
        await new Promise((resolve) => setTimeout(resolve));
        window.testHeard.length = 0;
        toggleLanguage();
        toggleLanguage();
        scheduleStatusReset(0);
        await new Promise((resolve) => setTimeout(resolve, 20));
      },
      [],
    ],
  ];
  for (const [name, act, heard] of cases) {
    assert.deepEqual(await heardDuring(act), heard, name);
  }
});

test('a result reached while its view is hidden is heard from its toast', async () => {
  const heard = await heardDuring(async () => {
    window.testFillCreate();
    const run = createVault();
    switchView('filemanager');
    await run;
    await window.testUntilIdle();
  });
  assert.deepEqual(
    heard.filter(([, text]) => text === 'Vault creato con successo.'),
    [['polite', 'Vault creato con successo.']],
  );
});

test('the toast area, the status bar and the status lines are live regions present from the start', async () => {
  const roles = await page.run(() =>
    ['toastRoot', 'statusText', 'createStatus', 'openStatus'].map((id) =>
      document.getElementById(id).getAttribute('role'),
    ),
  );
  assert.deepEqual(roles, ['status', 'status', 'status', 'status']);
  const toastRoles = await page.run(() => {
    toast('done', 'success');
    toast('failed', 'error');
    return [...document.querySelectorAll('#toastRoot .win-toast')].map((el) => el.getAttribute('role'));
  });
  assert.deepEqual(toastRoles, [null, 'alert']);
});

const press = (...keys) =>
  page.driver
    .actions()
    .sendKeys(...keys)
    .perform();
const focusOn = (selector) =>
  page.run((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'center' });
    el.focus();
  }, selector);

test('the open-limit chips are a named radio group, chosen by click or by the arrow keys', async () => {
  const group = await page.driver.findElement({ id: 'maxOpenSelector' });
  assert.equal(await group.getAccessibleName(), 'Numero massimo di aperture');
  const state = () =>
    page.run(() => ({
      focused: document.activeElement.dataset.value,
      checked: [...document.querySelectorAll('.max-open-option')]
        .filter((c) => c.getAttribute('aria-checked') === 'true')
        .map((c) => c.dataset.value),
      tabStops: [...document.querySelectorAll('.max-open-option')]
        .filter((c) => c.tabIndex === 0)
        .map((c) => c.dataset.value),
      limit: selectedMaxOpens,
    }));
  await focusOn('.max-open-option[data-value="0"]');
  const steps = [];
  for (const key of [Key.ARROW_RIGHT, Key.ARROW_DOWN, Key.ARROW_LEFT, Key.ARROW_LEFT, Key.HOME, Key.END]) {
    await press(key);
    steps.push(await state());
  }
  const at = (value) => ({ focused: value, checked: [value], tabStops: [value], limit: Number(value) });
  assert.deepEqual(steps, [at('1'), at('3'), at('1'), at('0'), at('0'), at('10')]);
  await page.run(() => document.querySelector('.max-open-option[data-value="5"]').click());
  assert.deepEqual((await state()).checked, ['5']);
  await page.run(() => document.querySelector('.max-open-option[data-value="0"]').click());
});

test('the rail marks the shown view; the details tabs are a tab list the arrow keys move through', async () => {
  const current = await page.run(() => {
    switchView('open');
    return [...navItems].map((item) => item.getAttribute('aria-current'));
  });
  assert.deepEqual(current, [null, 'page', null, null, null]);
  const tabs = () =>
    page.run(() =>
      [...detailsTabs].map((tab) => {
        const panel = document.getElementById(tab.getAttribute('aria-controls'));
        return [
          tab.getAttribute('aria-selected'),
          tab.tabIndex,
          panel.classList.contains('is-active'),
          panel.getAttribute('aria-labelledby') === tab.id,
          document.activeElement === tab,
        ];
      }),
    );
  await focusOn('#detailsTabPreview');
  const steps = [];
  for (const key of [Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.END, Key.HOME]) {
    await press(key);
    steps.push((await tabs()).map(([selected]) => selected).join(' '));
  }
  assert.deepEqual(steps, [
    'false true false',
    'false false true',
    'true false false',
    'false false true',
    'true false false',
  ]);
  await page.run(() => {
    document.activeElement.blur();
    document.getElementById('detailsTabDetails').click();
  });
  assert.deepEqual(await tabs(), [
    ['false', -1, false, true, false],
    ['true', 0, true, true, false],
    ['false', -1, false, true, false],
  ]);
  await page.run(() => selectDetailsTab('preview'));
});

test('a card menu button says it has a menu and whether it is open; the menu holds items and a separator', async () => {
  await page.run(async (record) => {
    await dbPut(record);
    switchView('filemanager');
    await renderFileManager();
  }, storedRecord('card-m'));
  const button = '#fmGrid .win-fm-card[data-id="card-m"] [data-role="menu"]';
  const read = () =>
    page.run((s) => {
      const menu = document.querySelector('#ctxMenuRoot .win-ctxmenu');
      return {
        popup: document.querySelector(s).getAttribute('aria-haspopup'),
        expanded: document.querySelector(s).getAttribute('aria-expanded'),
        menu: menu && [menu.getAttribute('role'), ...[...menu.children].map((el) => el.getAttribute('role'))],
      };
    }, button);
  assert.deepEqual(await read(), { popup: 'menu', expanded: 'false', menu: null });
  await page.run((s) => document.querySelector(s).click(), button);
  assert.deepEqual(await read(), {
    popup: 'menu',
    expanded: 'true',
    menu: ['menu', 'menuitem', 'menuitem', 'menuitem', 'menuitem', 'separator', 'menuitem'],
  });
  await page.run(() => document.body.click());
  assert.deepEqual(await read(), { popup: 'menu', expanded: 'false', menu: null });
  // A menu opened on the card itself belongs to its button too.
  await page.run((s) => {
    const card = document.querySelector(s).closest('.win-fm-card');
    card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 20, clientY: 20 }));
  }, button);
  assert.equal((await read()).expanded, 'true');
  await page.run(() => closeContextMenu());
});

test('the slider reads its preset name in both languages, and the progress bar its value as it moves', async () => {
  const slider = await page.driver.findElement({ id: 'securityLevel' });
  const texts = [];
  for (const lang of ['it', 'en']) {
    for (const value of [0, 1, 2]) {
      texts.push(
        await page.run(
          (lang, value) => {
            if (currentLang !== lang) toggleLanguage();
            const input = document.getElementById('securityLevel');
            input.value = String(value);
            input.dispatchEvent(new Event('input'));
            return [currentLang, input.getAttribute('aria-valuetext')];
          },
          lang,
          value,
        ),
      );
    }
  }
  assert.deepEqual(texts, [
    ['it', 'AES-128-GCM'],
    ['it', 'AES-192-GCM'],
    ['it', 'AES-256-GCM'],
    ['en', 'AES-128-GCM'],
    ['en', 'AES-192-GCM'],
    ['en', 'AES-256-GCM'],
  ]);
  assert.equal(await slider.getAccessibleName(), 'Security level');

  const progress = await page.run(async () => {
    toggleLanguage();
    const box = document.getElementById('createProgress');
    const bar = document.getElementById('createProgressBar');
    const seen = [];
    const observer = new MutationObserver(() => seen.push([box.getAttribute('aria-valuenow'), bar.style.width]));
    observer.observe(box, { attributes: true, subtree: true, attributeFilter: ['aria-valuenow', 'style'] });
    window.testFillCreate();
    await createVault();
    observer.disconnect();
    return {
      seen,
      role: box.getAttribute('role'),
      range: [box.getAttribute('aria-valuemin'), box.getAttribute('aria-valuemax')],
    };
  });
  assert.deepEqual([progress.role, progress.range], ['progressbar', ['0', '100']]);
  assert.ok(progress.seen.length >= 3, `the bar moved: ${JSON.stringify(progress.seen)}`);
  assert.ok(
    progress.seen.every(([now, width]) => width === `${now}%`),
    `value and width agree: ${JSON.stringify(progress.seen)}`,
  );
  assert.equal(progress.seen.at(-1)[0], '100');
  const bar = await page.driver.findElement({ id: 'createProgress' });
  await page.run(async () => {
    await window.testWaitFor(window.testProgressHidden);
    document.getElementById('createProgress').classList.remove('is-hidden');
  });
  assert.equal(await bar.getAccessibleName(), 'Crittografia in corso...');
  await page.run(() => document.getElementById('createProgress').classList.add('is-hidden'));
});

// Each field named: whether it is invalid, and the texts that describe it (an empty hint says nothing).
const fieldErrors = (ids) =>
  page.run(
    (ids) =>
      Object.fromEntries(
        ids.map((id) => {
          const field = document.getElementById(id);
          const described = (field.getAttribute('aria-describedby') || '')
            .split(' ')
            .filter(Boolean)
            .map((ref) => document.getElementById(ref)?.textContent.trim())
            .filter(Boolean);
          return [id, [field.getAttribute('aria-invalid') === 'true', ...described]];
        }),
      ),
    ids,
  );

test('a refused create or open ties its error to the field it is about, until the next try', async () => {
  const CREATE = ['dropzone', 'password', 'confirmPassword'];
  const OPEN = ['dropzoneOpen', 'unlockPassword'];
  const clear = (ids) => Object.fromEntries(ids.map((id) => [id, [false]]));
  const cases = [
    [
      'create without a file',
      CREATE,
      async () => {
        document.getElementById('fileInput').value = '';
        await createVault();
      },
      { dropzone: [false, 'Seleziona prima un file.'] },
    ],
    [
      'create without a password',
      CREATE,
      async () => {
        window.testFillCreate('', '');
        await createVault();
      },
      { password: [true, 'La password deve essere inserita e coincidere.'] },
    ],
    [
      'create with another confirmation',
      CREATE,
      async () => {
        window.testFillCreate('secret-1', 'secret-2');
        await createVault();
      },
      { confirmPassword: [true, 'La password deve essere inserita e coincidere.'] },
    ],
    [
      'create with a short password',
      CREATE,
      async () => {
        window.testFillCreate('abc', 'abc');
        await createVault();
      },
      { password: [true, 'Usa una password di almeno 6 caratteri.'] },
    ],
    [
      'create that works',
      CREATE,
      async () => {
        window.testFillCreate();
        await createVault();
        await window.testUntilIdle();
      },
      {},
    ],
    [
      'open without a file',
      OPEN,
      async () => {
        switchView('open');
        document.getElementById('vaultInput').value = '';
        await openVault();
      },
      { dropzoneOpen: [false, 'Seleziona prima un file vault.'] },
    ],
    [
      'open without a password',
      OPEN,
      async () => {
        await window.testFillOpen('');
        await openVault();
      },
      { unlockPassword: [true, 'Inserisci la password.'] },
    ],
    [
      'open with a wrong password',
      OPEN,
      async () => {
        await window.testFillOpen('wrong-1');
        await openVault();
        await window.testUntilIdle();
      },
      { unlockPassword: [true, 'Password errata o file corrotto.'] },
    ],
    [
      'open of an expired vault',
      OPEN,
      async () => {
        const vault = await encryptVault(new File(['hello'], 'old.txt'), 'secret-1', {});
        window.testPick(
          'vaultInput',
          new File([JSON.stringify({ ...vault, expiresAt: '2020-01-01T00:00:00.000Z' })], 'old.vault'),
        );
        await openVault();
        await window.testUntilIdle();
      },
      { dropzoneOpen: [false, 'Questo vault è scaduto.'] },
    ],
    [
      'open that works',
      OPEN,
      async () => {
        await window.testFillOpen('secret-1');
        await openVault();
        await window.testUntilIdle();
      },
      {},
    ],
  ];
  for (const [name, ids, act, tied] of cases) {
    await page.run((src) => new Function(`return (${src})`)()(), act.toString());
    assert.deepEqual(await fieldErrors(ids), { ...clear(ids), ...tied }, name);
  }
});

test('the match hint makes the confirmation invalid while the passwords differ', async () => {
  const states = [];
  for (const confirmation of ['secr', 'secret-1', '']) {
    await page.run((confirmation) => {
      document.getElementById('password').value = 'secret-1';
      const input = document.getElementById('confirmPassword');
      input.value = confirmation;
      input.dispatchEvent(new Event('input'));
    }, confirmation);
    states.push((await fieldErrors(['confirmPassword'])).confirmPassword);
  }
  assert.deepEqual(states, [[true, 'Le password non coincidono.'], [false, 'Le password coincidono.'], [false]]);
});

test('the dialogs tie their errors to their input and say them at once', async () => {
  const password = await page.run(async () => {
    window.testHeard.length = 0;
    let fail = true;
    passwordModal({
      title: 't',
      text: 'x',
      placeholder: 'p',
      onConfirm: async () => {
        if (fail) throw new Error('Password errata o file corrotto.');
      },
    });
    const input = document.getElementById('modalPasswordInput');
    input.value = 'wrong';
    document.getElementById('modalConfirmBtn').click();
    await window.testWaitFor(() => !document.querySelector('#modalConfirmBtn .win-btn__spinner'));
    const failed = {
      invalid: input.getAttribute('aria-invalid'),
      describedBy: document.getElementById(input.getAttribute('aria-describedby')).textContent,
    };
    fail = false;
    document.getElementById('modalConfirmBtn').click();
    // The next try hides the line and the input is valid again while it works.
    const retrying = input.getAttribute('aria-invalid');
    await window.testWaitFor(() => !document.getElementById('modalPasswordInput'));
    return { failed, retrying, heard: window.testHeard };
  });
  assert.deepEqual(password, {
    failed: { invalid: 'true', describedBy: 'Password errata o file corrotto.' },
    retrying: null,
    heard: [['assertive', 'Password errata o file corrotto.']],
  });

  const rename = await page.run(async () => {
    window.testHeard.length = 0;
    const names = [];
    promptModal({ title: 't', label: 'Nuovo nome', value: 'old', onConfirm: (name) => names.push(name) });
    const input = document.getElementById('modalPromptInput');
    input.value = '   ';
    document.getElementById('modalConfirmBtn').click();
    await new Promise((resolve) => setTimeout(resolve));
    const refused = {
      invalid: input.getAttribute('aria-invalid'),
      describedBy: document.getElementById(input.getAttribute('aria-describedby')).textContent,
      focused: document.activeElement === input,
      open: Boolean(document.getElementById('modalPromptInput')),
    };
    input.value = 'new';
    document.getElementById('modalConfirmBtn').click();
    return { refused, heard: window.testHeard, names };
  });
  assert.deepEqual(rename, {
    refused: { invalid: 'true', describedBy: 'Il campo non può restare vuoto.', focused: true, open: true },
    heard: [['assertive', 'Il campo non può restare vuoto.']],
    names: ['new'],
  });
});

const focusedId = () =>
  page.run(() => {
    const el = document.activeElement;
    const card = el?.closest('.win-fm-card');
    return card ? `${card.dataset.id} ${el.dataset.role}` : el && el !== document.body ? el.id : 'none';
  });
const pressCtrl = (key) => page.driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();

test('a busy button gets the focus back when its work ends; Enter in the open password opens', async () => {
  await page.run(() => window.testFillCreate());
  await focusOn('#createVaultBtn');
  await press(Key.ENTER);
  await page.run(() => window.testUntilIdle());
  assert.equal(await focusedId(), 'createVaultBtn', 'after a create');

  await page.run(async () => {
    switchView('open');
    await window.testFillOpen('wrong-1');
  });
  await focusOn('#unlockPassword');
  await press(Key.ENTER);
  const opened = await page.run(async () => {
    await window.testWaitFor(() => document.getElementById('openStatus').classList.contains('is-error'));
    await window.testUntilIdle();
    return document.getElementById('openStatus').textContent;
  });
  assert.equal(opened, 'Password errata o file corrotto.', 'Enter opened');
  assert.equal(await focusedId(), 'unlockPassword', 'the field keeps the focus');
  await focusOn('#openVaultBtn');
  await press(Key.ENTER);
  await page.run(() =>
    window
      .testWaitFor(() => document.getElementById('openStatus').classList.contains('is-error'))
      .then(() => window.testUntilIdle()),
  );
  assert.equal(await focusedId(), 'openVaultBtn', 'after an open');

  await page.run(async (record) => {
    await dbPut(record);
    switchView('filemanager');
    await renderFileManager();
  }, storedRecord('card-s'));
  await focusOn('#fmGrid .win-fm-card[data-id="card-s"] [data-role="download"]');
  await press(Key.ENTER);
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 1).then(() => window.testUntilIdle()));
  assert.equal(await focusedId(), 'card-s download', 'after a save');
});

test('a shortcut from a field of the hidden view moves the focus to the shown view', async () => {
  const cases = [
    ['#unlockPassword', 'open', 'n', 'dropzone'],
    ['#password', 'create', 'o', 'dropzoneOpen'],
    ['#fmSearch', 'filemanager', 'n', 'dropzone'],
  ];
  for (const [field, view, key, expected] of cases) {
    await page.run((view) => switchView(view), view);
    await focusOn(field);
    await pressCtrl(key);
    assert.equal(await focusedId(), expected, `Ctrl+${key.toUpperCase()} from ${field}`);
  }
  // A view without controls gives the focus to its title; a control outside the views keeps it.
  const kept = await page.run(() => {
    document.getElementById('password').focus();
    switchView('activity');
    const onTitle =
      document.activeElement === document.querySelector('.win-view[data-view="activity"] .win-page-title');
    document.getElementById('langSwitch').focus();
    switchView('open');
    return [onTitle, document.activeElement.id];
  });
  assert.deepEqual(kept, [true, 'langSwitch']);
});

test('a card that leaves the grid hands the focus to the card in its place', async () => {
  const ids = ['f1', 'f2', 'f3'];
  await page.run(
    async (records) => {
      for (const record of records) await dbPut(record);
      switchView('filemanager');
      await renderFileManager();
    },
    ids.map((id, i) => storedRecord(id, { displayName: `alpha ${id}`, createdAt: `2026-01-0${3 - i}T00:00:00.000Z` })),
  );
  const order = await page.run(() => [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id));
  assert.deepEqual(order, ids, 'newest first');
  // Deletes by keyboard from the card's delete button; gives where the focus is then.
  const deleteCard = async (id, left) => {
    await focusOn(`#fmGrid .win-fm-card[data-id="${id}"] [data-role="delete"]`);
    await press(Key.ENTER);
    await page.run(() => window.testWaitFor(() => document.getElementById('modalConfirmBtn')));
    await focusOn('#modalConfirmBtn');
    await press(Key.ENTER);
    await page.run(
      (n) => window.testWaitFor(() => document.querySelectorAll('#fmGrid .win-fm-card').length === n),
      left,
    );
    return focusedId();
  };
  const steps = [await deleteCard('f1', 2), await deleteCard('f3', 1)];
  assert.deepEqual(steps, ['f2 delete', 'f2 delete'], 'the next card, then the one before the last');

  // Renamed out of the search: with no card left, the search box.
  await page.run(() => {
    const search = document.getElementById('fmSearch');
    search.value = 'alpha';
    search.dispatchEvent(new Event('input'));
  });
  await focusOn('#fmGrid .win-fm-card[data-id="f2"] [data-role="menu"]');
  await press(Key.ENTER, Key.ARROW_UP, Key.ARROW_UP, Key.ENTER);
  await page.run(() => window.testWaitFor(() => document.getElementById('modalPromptInput')));
  await press(Key.chord(Key.CONTROL, 'a'), 'beta', Key.ENTER);
  await page.run(() => window.testWaitFor(() => !document.querySelector('#fmGrid .win-fm-card')));
  steps.push(await focusedId());
  await page.run(() => {
    const search = document.getElementById('fmSearch');
    search.value = '';
    search.dispatchEvent(new Event('input'));
  });
  await page.run(() => window.testWaitFor(() => document.querySelector('#fmGrid .win-fm-card')));
  steps.push(await deleteCard('f2', 0));
  assert.deepEqual(steps.slice(2), ['fmSearch', 'fmImportBtn'], 'none left: the search box, then the import button');
});

test('a language switch draws the details tab again; the preview card keeps its language and says which', async () => {
  const shown = await page.run(async () => {
    window.testFillCreate();
    document.getElementById('expiresAt').value = '';
    await createVault();
    await window.testUntilIdle();
    // An expiry of its own, to see its date follow the language.
    const vault = { ...lastVaultRecap.vault, expiresAt: '2026-12-14T15:04:05.000Z', maxOpens: 0 };
    updateInspectorDetails(vault);
    toggleLanguage();
    const read = (sel) => [...document.querySelectorAll(sel)].map((el) => el.textContent.trim());
    const result = {
      labels: read('#detailsPanelDetails dt'),
      values: read('#detailsPanelDetails dd'),
      preview: read('#vaultPreview dt'),
      previewLang: document.querySelector('#vaultPreview .win-file-card').getAttribute('lang'),
      expected: [formatDate(vault.expiresAt)],
    };
    toggleLanguage();
    return result;
  });
  assert.deepEqual(shown.labels, ['Size', 'Security', 'Expiration', 'Opens']);
  assert.deepEqual(shown.values, ['0.0 KB', 'AES-256-GCM', ...shown.expected, 'Unlimited']);
  assert.match(shown.expected[0], /^12\/14\/2026, \d+:04:05 [AP]M$/);
  assert.deepEqual([shown.preview, shown.previewLang], [['Dimensione', 'Sicurezza', 'Scadenza', 'Aperture'], 'it']);
});
