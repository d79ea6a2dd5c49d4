// What a screen reader hears and finds: live regions, states and values, errors tied to their
// fields, the focus at the moments it could be lost, and the structure of the visible text.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { storedRecord } from './page-spies.mjs';
import { installTestHost, resetPage } from './workflow-fixtures.mjs';

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
  await page.run(() => {
    // What WebKitGTK announces (tests/e2e/accessibility.test.mjs checks it over AT-SPI): an
    // element added inside a live region, unless it is hidden or outside the laid-out page;
    // a text changed in place is not announced. Each is [politeness, text].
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
        for (const node of record.addedNodes) {
          if (!(node instanceof Element) || !node.isConnected || node.getClientRects().length === 0) continue;
          const live = politeness(node);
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
    window.testUntilIdle = () => window.testWaitFor(() => window.testProgressHidden() && !document.querySelector('.win-btn__spinner'));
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
  return page.run(async (src, args) => {
    window.testHeard.length = 0;
    await new Function(`return (${src})`)()(...args);
    await new Promise((resolve) => setTimeout(resolve));
    return window.testHeard;
  }, act.toString(), args);
}

test('each result is heard once: polite for news, assertive for errors, nothing for rewrites', async () => {
  await page.run((records) => Promise.all(records.map((r) => dbPut(r))), [storedRecord('card-a')]);
  const cases = [
    ['a create', async () => {
      window.testFillCreate();
      await createVault();
      await window.testUntilIdle();
    }, [['polite', 'Crittografia in corso...'], ['polite', 'In elaborazione...'], ['polite', 'Vault creato con successo.'], ['polite', 'Completato']]],
    ['a create refused by its checks', async () => {
      window.testFillCreate('secret-1', 'other-1');
      await createVault();
    }, [['assertive', 'La password deve essere inserita e coincidere.']]],
    ['an open with a wrong password', async () => {
      switchView('open');
      await window.testFillOpen('wrong-1');
      await openVault();
      await window.testUntilIdle();
    }, [['polite', 'Decrittazione in corso...'], ['polite', 'In elaborazione...'], ['assertive', 'Password errata o file corrotto.'], ['polite', 'Errore']]],
    ['an open', async () => {
      switchView('open');
      await window.testFillOpen('secret-1');
      await openVault();
      await window.testUntilIdle();
    }, [['polite', 'Decrittazione in corso...'], ['polite', 'In elaborazione...'], ['polite', 'Vault aperto correttamente.'], ['polite', 'Completato']]],
    // The save's own message box is what is read; its toast stays quiet.
    ['a save from a card', async () => {
      switchView('filemanager');
      await renderFileManager();
      await fmDownload('card-a');
    }, [['polite', 'In elaborazione...'], ['polite', 'Completato']]],
    ['a failed import', async () => {
      await importVaultFiles([new File(['not a vault'], 'x.vault')]);
    }, [['assertive', 'Uno o più file non sono vault validi.']]],
    ['a language switch and the bar back at ready', async () => {
      toggleLanguage();
      toggleLanguage();
      scheduleStatusReset(0);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }, []],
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
  assert.deepEqual(heard.filter(([, text]) => text === 'Vault creato con successo.'), [['polite', 'Vault creato con successo.']]);
});

test('the toast area, the status bar and the status lines are live regions present from the start', async () => {
  const roles = await page.run(() => ['toastRoot', 'statusText', 'createStatus', 'openStatus'].map((id) => document.getElementById(id).getAttribute('role')));
  assert.deepEqual(roles, ['status', 'status', 'status', 'status']);
  const toastRoles = await page.run(() => {
    toast('done', 'success');
    toast('failed', 'error');
    return [...document.querySelectorAll('#toastRoot .win-toast')].map((el) => el.getAttribute('role'));
  });
  assert.deepEqual(toastRoles, [null, 'alert']);
});
