// Long work shows itself: saves keep their button and the status bar busy, the bars take
// their steps, and a status line that changes comes into view.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { installPageHelpers, writeTempFile, typeInto } from './workflow-fixtures.mjs';

const PASSWORD = 'long-work-1';

let page;
before(async () => {
  // The size at which a user found the create view's status line below the fold.
  page = await openPage({ width: 1600, height: 1000 });
  await installPageHelpers(page);
  await page.run(() => {
    window.testDefaults = { road: { ...VAULT_ROAD }, write: { ...HOST_WRITE } };
    // A host whose save dialog waits for the test: testAnswerDialog(path or null).
    // Writes fail with testHost.writeError when it is set.
    window.testHost = { dialogs: 0, writes: 0, writeError: null };
    const pieceOrWhole = async (headers) => {
      if (window.testHost.writeError) throw window.testHost.writeError;
      if (headers['write-piece'] === 'begin') return 'write-1';
      if (!headers['write-piece']) window.testHost.writes++;
      return null;
    };
    window.drevantoHost = {
      core: {
        invoke(command, payload, options) {
          if (command === 'plugin:dialog|save') {
            window.testHost.dialogs++;
            return new Promise((resolve) => {
              window.testAnswerDialog = resolve;
            });
          }
          if (command === 'plugin:fs|write_file') return pieceOrWhole(options.headers);
          return Promise.reject(`Command ${command} not found`);
        },
      },
    };
    window.alert = () => {};
    window.testStatusBar = () => ({
      text: document.getElementById('statusText').textContent,
      busy: document.getElementById('statusDot').classList.contains('is-busy'),
    });
    window.testButtonState = (button) => ({
      disabled: button.disabled,
      spinner: !!button.querySelector('.win-btn__spinner'),
    });
    // Every distinct value that `read` takes from now on, from the mutation records, since
    // an observer hears of several changes at once.
    const watch = (target, options, valueOf) => {
      const seen = [];
      const add = (value) => {
        if (seen.at(-1) !== value) seen.push(value);
      };
      const observer = new MutationObserver((records) => records.forEach((r) => add(valueOf(r))));
      observer.observe(target, options);
      return () => {
        observer.takeRecords().forEach((r) => add(valueOf(r)));
        observer.disconnect();
        return seen;
      };
    };
    window.testWatchStatusBar = () => {
      const label = document.getElementById('statusText');
      const stop = watch(label, { childList: true, subtree: true }, (r) => r.addedNodes[0]?.textContent ?? '');
      return () => [...stop()];
    };
    // Each record holds the width before its change: those, then the last width.
    window.testWatchBar = (barId) => {
      const bar = document.getElementById(barId);
      const widthIn = (style) => parseFloat(/width:\s*([\d.]+)%/.exec(style || '')?.[1] ?? '0');
      const stop = watch(bar, { attributes: true, attributeFilter: ['style'], attributeOldValue: true }, (r) =>
        widthIn(r.oldValue),
      );
      return () => {
        const widths = stop().slice(1); // the first is the width before the watch
        const last = widthIn(bar.getAttribute('style'));
        if (widths.at(-1) !== last) widths.push(last);
        return widths;
      };
    };
  });
});
after(() => page?.close());
beforeEach(() =>
  page.run(async () => {
    Object.assign(VAULT_ROAD, window.testDefaults.road);
    Object.assign(HOST_WRITE, window.testDefaults.write);
    Object.assign(window.testHost, { dialogs: 0, writes: 0, writeError: null });
    clearTimeout(statusResetTimer);
    showStatusKey('', 'status.ready');
    await dbClear();
    await renderFileManager();
  }),
);

// A created vault, opened once in the open view and kept in the file manager.
async function prepareSaves() {
  await page.run(async (password) => {
    window.testPick('fileInput', new File(['some text'], 'notes.txt', { type: 'text/plain' }));
    document.getElementById('password').value = password;
    document.getElementById('confirmPassword').value = password;
    await createVault();
    window.testPick('vaultInput', new File([currentVaultBlob], 'notes.txt.vault'));
    document.getElementById('unlockPassword').value = password;
    await openVault();
    await renderFileManager();
    clearTimeout(statusResetTimer);
    showStatusKey('', 'status.ready');
  }, PASSWORD);
}

test('a save keeps its button and the status bar busy until it ends, and a second click starts nothing', async () => {
  await prepareSaves();
  const starts = [
    ['create view', "document.getElementById('downloadVaultBtn')", "document.getElementById('downloadVaultBtn')"],
    ['open view', "document.getElementById('downloadOpenBtn')", "document.getElementById('downloadOpenBtn')"],
    [
      'card button',
      "document.querySelector('#fmGrid [data-role=download]')",
      "document.querySelector('#fmGrid [data-role=download]')",
    ],
    [
      'card menu',
      "fmDownload(fmCardIds.get(document.querySelector('#fmGrid .win-fm-card')))",
      "document.querySelector('#fmGrid [data-role=download]')",
    ],
  ];
  const endings = [
    ['saved', '/home/u/out', null, 'Completato'],
    ['cancelled', null, null, 'Pronto'],
    ['failed', '/media/full/out', 'No space left on device', 'Errore'],
  ];
  for (const [from, start, busyButton] of starts) {
    for (const [ending, answer, writeError, statusAfter] of endings) {
      const label = `${from}, ${ending}`;
      const r = await page.run(
        async (start, busyButton, answer, writeError) => {
          // A click, or a call whose promise is given back.
          const startSave = () => {
            const target = new Function(`return ${start}`)();
            if (target instanceof HTMLElement) target.click();
            return target;
          };
          const button = new Function(`return ${busyButton}`)();
          window.testHost.dialogs = 0;
          window.testHost.writeError = writeError;
          startSave();
          await window.testWaitFor(() => window.testHost.dialogs === 1);
          const during = { button: window.testButtonState(button), bar: window.testStatusBar() };
          // The second start has done all it will once its call has ended (a click on the
          // disabled button dispatches nothing), or once it has asked for a dialog of its own.
          const second = startSave();
          if (second instanceof Promise)
            await Promise.race([second, window.testWaitFor(() => window.testHost.dialogs > 1)]);
          const dialogsAfterSecondClick = window.testHost.dialogs;
          window.testAnswerDialog(answer);
          // The status bar says how the save ended before the button lets go of its spinner.
          await window.testWaitFor(() => !button.querySelector('.win-btn__spinner'));
          return {
            during,
            dialogsAfterSecondClick,
            after: { button: window.testButtonState(button), bar: window.testStatusBar() },
          };
        },
        start,
        busyButton,
        answer,
        writeError,
      );
      assert.deepEqual(
        r.during,
        { button: { disabled: true, spinner: true }, bar: { text: 'In elaborazione...', busy: true } },
        label,
      );
      assert.equal(r.dialogsAfterSecondClick, 1, label);
      assert.deepEqual(
        r.after,
        { button: { disabled: false, spinner: false }, bar: { text: statusAfter, busy: false } },
        label,
      );
    }
  }
});

test('a vault save that a new create withdrew leaves its button disabled when it ends', async () => {
  await prepareSaves();
  const r = await page.run(async () => {
    const button = document.getElementById('downloadVaultBtn');
    button.click();
    await window.testWaitFor(() => window.testHost.dialogs === 1);
    document.getElementById('password').value = 'short';
    await createVault(); // refused by its checks: nothing new to save
    window.testAnswerDialog('/home/u/out');
    await window.testWaitFor(() => !button.querySelector('.win-btn__spinner'));
    return window.testButtonState(button);
  });
  assert.deepEqual(r, { disabled: true, spinner: false });
});

test('the password dialog of a card keeps the status bar busy while its save runs', async () => {
  await prepareSaves();
  const r = await page.run(async (password) => {
    await fmUnlockFlow(fmCardIds.get(document.querySelector('#fmGrid .win-fm-card')));
    document.getElementById('modalPasswordInput').value = password;
    document.getElementById('modalConfirmBtn').click();
    await window.testWaitFor(() => window.testHost.dialogs === 1);
    const during = window.testStatusBar();
    window.testAnswerDialog('/home/u/notes.txt');
    await window.testWaitFor(() => !document.getElementById('modalOverlay'));
    return { during, after: window.testStatusBar() };
  }, PASSWORD);
  assert.deepEqual(r, {
    during: { text: 'In elaborazione...', busy: true },
    after: { text: 'Completato', busy: false },
  });
});

test('a save on the piece road shows how far it is in the status bar, in either language', async () => {
  const cases = [
    [
      'it',
      [
        'In elaborazione...',
        'Salvataggio... 25%',
        'Salvataggio... 50%',
        'Salvataggio... 75%',
        'Salvataggio... 100%',
        'Completato',
      ],
    ],
    ['en', ['Processing...', 'Saving... 25%', 'Saving... 50%', 'Saving... 75%', 'Saving... 100%', 'Completed']],
    // One body: no share to show.
    ['whole', ['In elaborazione...', 'Completato']],
  ];
  for (const [lang, expected] of cases) {
    const seen = await page.run(async (lang) => {
      currentLang = lang === 'en' ? 'en' : 'it';
      showStatusKey('', 'status.ready');
      Object.assign(
        HOST_WRITE,
        window.testDefaults.write,
        lang === 'whole' ? {} : { wholeBodyMaxBytes: 10, pieceBytes: 10, piecesInFlight: 1 },
      );
      const stop = window.testWatchStatusBar();
      const saving = saveShowingStatus(new Blob(['x'.repeat(40)]), 'forty.bin');
      await window.testWaitFor(() => window.testHost.dialogs > 0);
      window.testAnswerDialog('/home/u/forty.bin');
      await saving;
      await new Promise((resolve) => setTimeout(resolve, 0));
      currentLang = 'it';
      return stop();
    }, lang);
    assert.deepEqual(seen, expected, lang);
  }
});

test("the bars take their steps on the page's road, one WebCrypto call each", async () => {
  const run = () =>
    page.run(async (password) => {
      const stopCreate = window.testWatchBar('createProgressBar');
      window.testPick('fileInput', new File([new Uint8Array(3840)], 'zeros.bin'));
      document.getElementById('password').value = password;
      document.getElementById('confirmPassword').value = password;
      await createVault();
      const create = stopCreate();
      const stopOpen = window.testWatchBar('openProgressBar');
      window.testPick('vaultInput', new File([currentVaultBlob], 'zeros.bin.vault'));
      document.getElementById('unlockPassword').value = password;
      await openVault();
      return { create, open: stopOpen(), status: document.getElementById('openStatus').textContent };
    }, PASSWORD);

  const small = await run();
  assert.deepEqual(small, { create: [30, 55, 85, 100], open: [40, 70, 100], status: 'Vault aperto correttamente.' });
});

test('a status line that changes below the fold comes into view', async () => {
  const inView = (id) =>
    page.run((id) => {
      const line = document.getElementById(id);
      const box = line.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + 4, box.top + box.height / 2);
      return !!hit && line.contains(hit);
    }, id);
  const scrollViewsToTop = () =>
    page.run(() => {
      for (const el of document.querySelectorAll('*')) if (el.scrollTop) el.scrollTop = 0;
    });
  const cases = [
    [
      'short password',
      'create',
      async () => {
        await typeInto(page, 'password', 'abcde');
        await typeInto(page, 'confirmPassword', 'abcde');
      },
      'createVaultBtn',
      'createStatus',
      'Usa una password di almeno 6 caratteri.',
    ],
    [
      'a success',
      'create',
      async () => {
        await typeInto(page, 'password', PASSWORD);
        await typeInto(page, 'confirmPassword', PASSWORD);
      },
      'createVaultBtn',
      'createStatus',
      null,
    ],
  ];
  for (const [name, view, fill, buttonId, lineId, expected] of cases) {
    await page.run((view) => switchView(view), view);
    if (view === 'create') await page.pickFiles('fileInput', writeTempFile('big.bin', Buffer.alloc(1000)));
    await fill();
    await scrollViewsToTop();
    assert.equal(await inView(lineId), false, `${name}: the line starts out of sight`);
    // Clicked from script: a WebDriver click would scroll the page itself.
    await page.run((id) => document.getElementById(id).click(), buttonId);
    await page.run(
      (id) =>
        window.testWaitFor(
          () =>
            document.getElementById(id).className !== 'win-status' &&
            !document.getElementById(id).textContent.endsWith('...'),
        ),
      lineId,
    );
    if (expected) assert.equal(await page.run((id) => document.getElementById(id).textContent, lineId), expected, name);
    assert.equal(await inView(lineId), true, name);
    await page.run(() => window.testWaitFor(window.testProgressHidden));
  }
});

test('a bar stands at 100% only once its view says it succeeded, from a stored copy or from the file', async () => {
  const run = (keep) =>
    page.run(
      async (keep, password) => {
        // Each width the bar takes, with the status line's text when the page next breathes.
        const watchWithStatus = (barId, statusId) => {
          const seen = [];
          const bar = document.getElementById(barId);
          const observer = new MutationObserver(() =>
            seen.push([parseFloat(bar.style.width), document.getElementById(statusId).textContent]),
          );
          observer.observe(bar, { attributes: true, attributeFilter: ['style'] });
          return () => {
            observer.disconnect();
            return seen;
          };
        };
        window.testPick('fileInput', new File([new Uint8Array(3840)], 'zeros.bin'));
        document.getElementById('password').value = password;
        document.getElementById('confirmPassword').value = password;
        document.getElementById('saveToFileManager').checked = keep;
        const stopCreate = watchWithStatus('createProgressBar', 'createStatus');
        await createVault();
        await keepQueue;
        const create = stopCreate();
        window.testPick('vaultInput', new File([currentVaultBlob], 'zeros.bin.vault'));
        document.getElementById('unlockPassword').value = password;
        document.getElementById('openSaveToFileManager').checked = true;
        const stopOpen = watchWithStatus('openProgressBar', 'openStatus');
        await openVault();
        await keepQueue;
        return { create, open: stopOpen() };
      },
      keep,
      PASSWORD,
    );
  const success = { create: 'Vault creato con successo.', open: 'Vault aperto correttamente.' };
  // Opened from its stored copy, then from its file.
  for (const [name, keep] of [
    ['stored copy', true],
    ['from the file', false],
  ]) {
    const seen = await run(keep);
    for (const view of ['create', 'open']) {
      const atFull = seen[view].filter(([width]) => width === 100);
      assert.ok(atFull.length > 0, `${name}, ${view}`);
      assert.deepEqual(
        atFull.map(([, text]) => text),
        atFull.map(() => success[view]),
        `${name}, ${view}: ${JSON.stringify(seen[view])}`,
      );
    }
  }
});

test('a busy button keeps its width, so the buttons beside it stay where they are', async () => {
  const moved = await page.run(() => {
    const out = [];
    for (const id of ['createVaultBtn', 'downloadVaultBtn', 'openVaultBtn', 'downloadOpenBtn']) {
      const button = document.getElementById(id);
      switchView(button.closest('.win-view').dataset.view);
      const row = [...button.parentElement.children];
      const place = () =>
        row.map((el) => {
          const box = el.getBoundingClientRect();
          return [Math.round(box.left), Math.round(box.width)];
        });
      const before = place();
      setBtnBusy(button, true);
      const busy = place();
      setBtnBusy(button, false);
      const after = place();
      if (JSON.stringify(busy) !== JSON.stringify(before) || JSON.stringify(after) !== JSON.stringify(before))
        out.push({ id, before, busy, after });
    }
    return out;
  });
  assert.deepEqual(moved, []);
});
