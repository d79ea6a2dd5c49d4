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

const SUCCESS = 'Vault creato con successo.';
const CLAMPED = 'La scadenza superava 24 ore ed è stata riportata al massimo consentito.';

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
});
after(() => page?.close());
beforeEach(() => resetPage(page));

// Creates a vault from page code: picks a file, types both passwords, awaits the workflow.
async function createInPage({
  name = 'notes.txt',
  content = 'hello',
  type = 'text/plain',
  password = 'secret-1',
  confirmation,
} = {}) {
  return page.run(
    async (opts) => {
      window.testPick('fileInput', new File([opts.content], opts.name, { type: opts.type }));
      document.getElementById('password').value = opts.password;
      document.getElementById('confirmPassword').value = opts.confirmation ?? opts.password;
      await createVault();
      await window.testWaitFor(window.testProgressHidden);
      const status = document.getElementById('createStatus');
      return { status: status.textContent, statusClass: status.className, recap: lastVaultRecap };
    },
    { name, content, type, password, confirmation },
  );
}

test('a file picked and typed into the view becomes a stored vault with summary, link, recap and saved file', async () => {
  const file = writeTempFile('report.txt', 'quarterly figures');
  await page.driver.findElement(By.id('fileInput')).sendKeys(file);
  await typeInto(page, 'password', 'Correct-horse-1');
  await typeInto(page, 'confirmPassword', 'Correct-horse-1');
  await click(page, '.max-open-option[data-value="3"]');
  await click(page, '#createVaultBtn');
  await waitForButtonIdle(page, 'createVaultBtn');

  const state = await page.run(async () => {
    const text = (id) => document.getElementById(id).textContent;
    const stored = await dbGetAll();
    return {
      status: text('createStatus'),
      statusClass: document.getElementById('createStatus').className,
      statusBar: text('statusText'),
      details: ['detailFileName', 'detailFileType', 'detailSecurity', 'detailOpens', 'detailExpiry'].map(text),
      previewName: document.querySelector('#vaultPreview .win-file-card__name').textContent,
      aside: text('shareLinkAside'),
      anchor: document.getElementById('shareLink').getAttribute('href'),
      hidden: ['shareLinkAside', 'copyShareLinkBtn', 'shareLink'].map((id) =>
        document.getElementById(id).classList.contains('is-hidden'),
      ),
      cardReady: document.getElementById('sharePdfCard').classList.contains('is-ready'),
      buttons: ['downloadVaultBtn', 'downloadRecapPdfBtn', 'downloadRecapPdfBtn2'].map(
        (id) => document.getElementById(id).disabled,
      ),
      recap: lastVaultRecap && {
        password: lastVaultRecap.password,
        link: lastVaultRecap.link,
        id: lastVaultRecap.vault.id,
      },
      stored,
      storedKeys: stored[0] && Object.keys(stored[0]),
      log: JSON.parse(localStorage.getItem('vault-activity') || '[]')[0],
      toasts: window.testToasts(),
      progressWidth: document.getElementById('createProgressBar').style.width,
    };
  });

  assert.equal(state.status, SUCCESS);
  assert.equal(state.statusClass, 'win-status is-success');
  assert.equal(state.statusBar, 'Completato');
  assert.deepEqual(state.details, ['report.txt', 'text/plain', 'AES-256-GCM', '3 max', 'Nessuna']);
  assert.equal(state.previewName, 'report.txt');
  assert.equal(state.stored.length, 1);
  const [record] = state.stored;
  assert.deepEqual(state.storedKeys, [...VAULT_FIELDS, 'displayName', 'savedAt']);
  assert.equal(record.displayName, 'report.txt');
  assert.equal(record.maxOpens, 3);
  assert.equal(record.openCount, 0);
  assert.equal(record.keyLength, 256);
  const link = `${page.base}/index.html?v=${record.id}`;
  assert.equal(state.aside, link);
  assert.equal(state.anchor, link);
  assert.deepEqual(state.hidden, [false, false, false]);
  assert.equal(state.cardReady, true);
  assert.deepEqual(state.buttons, [false, false, false]);
  assert.deepEqual(state.recap, { password: 'Correct-horse-1', link, id: record.id });
  assert.match(state.log, / - Creato vault per report\.txt$/);
  assert.ok(state.toasts.includes(SUCCESS));
  assert.equal(state.progressWidth, '100%');

  // The download button saves the vault file through the host road.
  await click(page, '#downloadVaultBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 1));
  const saved = await page.run(async () => {
    const { displayName, savedAt, ...created } = (await dbGetAll())[0];
    return {
      text: window.testSavedText(0),
      created: JSON.stringify(created),
      path: window.testHost.saves[0].path,
      dialog: window.testHost.dialogPaths,
    };
  });
  assert.deepEqual(saved.dialog, ['report.txt.vault']);
  assert.equal(saved.path, '/home/user/Documents/report.txt.vault');
  assert.equal(saved.text, saved.created);
});

test('input checks run in order, write only the status line and clear the earlier recap', async () => {
  const first = await createInPage({ name: 'earlier.txt' });
  assert.equal(first.status, SUCCESS);
  const cases = [
    { file: false, password: 'secret-1', confirmation: 'secret-1', message: 'Seleziona prima un file.' },
    { file: true, password: '', confirmation: '', message: 'La password deve essere inserita e coincidere.' },
    {
      file: true,
      password: 'secret-1',
      confirmation: 'secret-1 ',
      message: 'La password deve essere inserita e coincidere.',
    },
    { file: true, password: 'abcde', confirmation: 'abcde', message: 'Usa una password di almeno 6 caratteri.' },
    { file: false, password: 'abc', confirmation: 'xyz', message: 'Seleziona prima un file.' },
  ];
  for (const c of cases) {
    const result = await page.run(async (c) => {
      document.getElementById('toastRoot').innerHTML = '';
      if (c.file) window.testPick('fileInput', new File(['x'], 'next.txt', { type: 'text/plain' }));
      else document.getElementById('fileInput').value = '';
      document.getElementById('password').value = c.password;
      document.getElementById('confirmPassword').value = c.confirmation;
      clearTimeout(statusResetTimer);
      setStatus('', 'unchanged');
      const storedBefore = (await dbGetAll()).length;
      await createVault();
      return {
        status: document.getElementById('createStatus').textContent,
        statusClass: document.getElementById('createStatus').className,
        statusBar: document.getElementById('statusText').textContent,
        toasts: window.testToasts(),
        recap: lastVaultRecap,
        buttons: ['downloadVaultBtn', 'downloadRecapPdfBtn'].map((id) => document.getElementById(id).disabled),
        pdfHidden: document.getElementById('shareLink').classList.contains('is-hidden'),
        detailName: document.getElementById('detailFileName').textContent,
        aside: document.getElementById('shareLinkAside').textContent,
        storedChange: (await dbGetAll()).length - storedBefore,
      };
    }, c);
    assert.equal(result.status, c.message, JSON.stringify(c));
    assert.equal(result.statusClass, 'win-status is-error');
    assert.equal(result.statusBar, 'unchanged');
    assert.deepEqual(result.toasts, []);
    assert.equal(result.recap, null);
    assert.deepEqual(result.buttons, [true, true]);
    assert.equal(result.pdfHidden, true);
    // What the earlier create showed stays.
    assert.equal(result.detailName, 'earlier.txt');
    assert.equal(result.aside, first.recap.link);
    assert.equal(result.storedChange, 0);
  }
  const sixChars = await createInPage({ password: 'abcdef' });
  assert.equal(sixChars.status, SUCCESS);
});

test('an expiry 30 hours ahead is cut to 24 hours with a note; one in the past gives no expiry', async () => {
  const setExpiry = (offsetMs) =>
    page.run((offsetMs) => {
      const input = document.getElementById('expiresAt');
      const at = Date.now() + offsetMs;
      input.value = new Date(at - new Date(at).getTimezoneOffset() * 60000).toISOString().slice(0, 16);
      return Date.now();
    }, offsetMs);
  try {
    const before = await setExpiry(30 * 3600e3);
    const clamped = await createInPage();
    const after = Date.now();
    assert.equal(clamped.status, `${SUCCESS} ${CLAMPED}`);
    assert.equal(clamped.statusClass, 'win-status is-success');
    const expiresAt = Date.parse(clamped.recap.vault.expiresAt);
    assert.ok(expiresAt >= before + 24 * 3600e3 && expiresAt <= after + 24 * 3600e3, clamped.recap.vault.expiresAt);
    const details = await page.run(() => document.getElementById('detailExpiry').textContent);
    assert.equal(details, await page.run((iso) => formatDate(iso), clamped.recap.vault.expiresAt));

    await setExpiry(-3600e3);
    const past = await createInPage();
    assert.equal(past.status, SUCCESS);
    assert.equal(past.recap.vault.expiresAt, null);
  } finally {
    await page.run(() => {
      document.getElementById('expiresAt').value = '';
    });
  }
});

test('the expiry input offers the next 24 hours, refreshed when it gains focus', async () => {
  const bounds = await page.run(() => {
    const input = document.getElementById('expiresAt');
    input.min = '';
    input.max = '';
    input.dispatchEvent(new FocusEvent('focus'));
    const local = (ms) => new Date(ms - new Date().getTimezoneOffset() * 60000).toISOString().slice(0, 16);
    return { min: input.min, max: input.max, now: local(Date.now()), later: local(Date.now() + MAX_EXPIRY_MS) };
  });
  assert.equal(bounds.min, bounds.now);
  assert.equal(bounds.max, bounds.later);
});

test('the slider picks the key size, shown in the badge, the status bar and the next vault', async () => {
  const presets = [
    { value: '0', label: 'AES-128-GCM', desc: 'AES-128-GCM è più rapido, adatto a file non critici.', keyLength: 128 },
    {
      value: '1',
      label: 'AES-192-GCM',
      desc: 'AES-192-GCM è un buon compromesso tra velocità e sicurezza.',
      keyLength: 192,
    },
    {
      value: '2',
      label: 'AES-256-GCM',
      desc: 'AES-256-GCM offre la massima protezione ed è consigliato per file importanti.',
      keyLength: 256,
    },
  ];
  for (const preset of presets) {
    const shown = await page.run((value) => {
      const slider = document.getElementById('securityLevel');
      slider.value = value;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      return ['securityLevelLabel', 'statusEncryption', 'securityLevelDescription'].map(
        (id) => document.getElementById(id).textContent,
      );
    }, preset.value);
    assert.deepEqual(shown, [preset.label, preset.label, preset.desc]);
    const created = await createInPage();
    assert.equal(created.recap.vault.keyLength, preset.keyLength);
    assert.equal(await page.run(() => document.getElementById('detailSecurity').textContent), preset.label);
  }
  // A value that names no preset falls back to AES-256.
  assert.equal(
    await page.run(() => {
      updateSecurityLevel('7');
      return selectedKeyLength;
    }),
    256,
  );
});

test('the chips set the open limit shown in the details tab', async () => {
  for (const [value, shown] of [
    ['3', '3 max'],
    ['10', '10 max'],
    ['0', 'Illimitate'],
  ]) {
    await click(page, `.max-open-option[data-value="${value}"]`);
    const created = await createInPage();
    const state = await page.run(() => ({
      opens: document.getElementById('detailOpens').textContent,
      active: [...document.querySelectorAll('.max-open-option.is-active')].map((c) => c.dataset.value),
    }));
    assert.equal(created.recap.vault.maxOpens, Number(value));
    assert.deepEqual(state, { opens: shown, active: [value] });
  }
});

test('the saved vault file keeps the created state; an unnamed file saves as vault.vault', async () => {
  await createInPage({ name: 'kept.txt' });
  // Count two opens on the stored copy, as the file manager would.
  await page.run(async () => {
    const stored = await dbGet(lastVaultRecap.vault.id);
    await dbPut({ ...stored, openCount: 2, lastOpenedAt: new Date().toISOString() });
  });
  await click(page, '#downloadVaultBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 1));
  const saved = JSON.parse(await page.run(() => window.testSavedText(0)));
  assert.equal(saved.openCount, 0);
  assert.deepEqual(Object.keys(saved), VAULT_FIELDS);

  await createInPage({ name: '' });
  await click(page, '#downloadVaultBtn');
  await page.run(() => window.testWaitFor(() => window.testHost.saves.length === 2));
  assert.deepEqual(await page.run(() => window.testHost.dialogPaths), ['kept.txt.vault', 'vault.vault']);
});

test('a failing store after encryption reports once, stores nothing and offers no save', async () => {
  const result = await page.run(async () => {
    const realPut = window.dbPut;
    window.dbPut = async () => {
      throw new Error('QuotaExceededError: disk full');
    };
    try {
      window.testPick('fileInput', new File(['data'], 'full.txt', { type: 'text/plain' }));
      document.getElementById('password').value = 'secret-1';
      document.getElementById('confirmPassword').value = 'secret-1';
      await createVault();
    } finally {
      window.dbPut = realPut;
    }
    return {
      status: document.getElementById('createStatus').textContent,
      statusClass: document.getElementById('createStatus').className,
      statusBar: document.getElementById('statusText').textContent,
      dot: document.getElementById('statusDot').className,
      toasts: [...document.querySelectorAll('#toastRoot .win-toast.is-error')].map((el) => el.textContent.trim()),
      detailName: document.getElementById('detailFileName').textContent,
      blob: currentVaultBlob && currentVaultBlob.type,
      recap: lastVaultRecap,
      buttons: ['createVaultBtn', 'downloadVaultBtn', 'downloadRecapPdfBtn'].map(
        (id) => document.getElementById(id).disabled,
      ),
      stored: (await dbGetAll()).length,
    };
  });
  assert.equal(result.status, 'QuotaExceededError: disk full');
  assert.equal(result.statusClass, 'win-status is-error');
  assert.equal(result.statusBar, 'Errore');
  assert.match(result.dot, /is-error/);
  assert.deepEqual(result.toasts, ['QuotaExceededError: disk full']);
  assert.equal(result.detailName, 'full.txt');
  assert.equal(result.blob, 'application/json');
  assert.equal(result.recap, null);
  assert.deepEqual(result.buttons, [false, true, true]);
  assert.equal(result.stored, 0);
});

test('the share panel copies the link of the latest vault; a refused clipboard shows nothing', async () => {
  await createInPage({ name: 'first.txt' });
  const second = await createInPage({ name: 'second.txt' });
  const result = await page.run(async () => {
    const written = [];
    let refuse = false;
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (text) => {
          if (refuse) throw new Error('denied');
          written.push(text);
        },
      },
    });
    document.getElementById('toastRoot').innerHTML = '';
    const button = document.getElementById('copyShareLinkBtn');
    // Each click's handler, kept so the test can await its end.
    let handled;
    const handler = button.onclick;
    button.onclick = (event) => {
      handled = handler.call(button, event);
    };
    button.click();
    await handled;
    const toasts = window.testToasts();
    refuse = true;
    button.click();
    await handled;
    button.onclick = handler;
    return { written, toasts, after: window.testToasts() };
  });
  assert.deepEqual(result.written, [second.recap.link]);
  assert.deepEqual(result.toasts, ['Link copiato negli appunti.']);
  assert.deepEqual(result.after, ['Link copiato negli appunti.']);
});

test('a markup file name shows as text, and a language switch translates only the texts that are still keyed', async () => {
  const name = '<img id="injected" src="x" onerror="window.pwned=1">"\'.txt';
  await click(page, '.max-open-option[data-value="3"]');
  try {
    const created = await createInPage({ name });
    assert.equal(created.status, SUCCESS);
    const state = await page.run(async () => {
      const text = (id) => document.getElementById(id).textContent;
      const injected = () => !!document.getElementById('injected') || !!window.pwned;
      const before = {
        injected: injected(),
        previewName: document.querySelector('#vaultPreview .win-file-card__name').textContent,
        name: text('detailFileName'),
      };
      document.getElementById('langSwitch').click();
      const english = ['createStatus', 'detailExpiry', 'detailOpens', 'detailFileType'].map(text);
      document.getElementById('langSwitch').click();
      return { before, english, injectedAfter: injected() };
    });
    assert.deepEqual(state.before, { injected: false, previewName: name, name });
    // The status and the empty expiry follow the language; the written limit and type stay.
    assert.deepEqual(state.english, ['Vault created successfully.', 'None', '3 max', 'text/plain']);
    assert.equal(state.injectedAfter, false);
  } finally {
    await click(page, '.max-open-option[data-value="0"]');
    await page.run(() => localStorage.removeItem('vault-lang'));
  }
});

test('with the keep box cleared the vault is not stored, yet its link is made and later reported missing', async () => {
  const file = writeTempFile('unkept.txt', 'not kept');
  await click(page, '#saveToFileManager');
  try {
    await page.driver.findElement(By.id('fileInput')).sendKeys(file);
    await typeInto(page, 'password', 'secret-12');
    await typeInto(page, 'confirmPassword', 'secret-12');
    await click(page, '#createVaultBtn');
    await waitForButtonIdle(page, 'createVaultBtn');
  } finally {
    await click(page, '#saveToFileManager');
  }
  const state = await page.run(async () => ({
    status: document.getElementById('createStatus').textContent,
    stored: (await dbGetAll()).length,
    count: document.getElementById('fmCount').textContent,
    link: lastVaultRecap.link,
    aside: document.getElementById('shareLinkAside').textContent,
  }));
  assert.equal(state.status, SUCCESS);
  assert.equal(state.stored, 0);
  assert.equal(state.count, '0');
  assert.equal(state.aside, state.link);

  await page.reload(state.link.slice(page.base.length));
  await installTestHost(page);
  await page.run(() => window.testWaitFor(() => window.testToasts().length > 0));
  const after = await page.run(() => ({
    toasts: [...document.querySelectorAll('#toastRoot .win-toast.is-error')].map((el) => el.textContent.trim()),
    view: document.querySelector('.win-view.is-active').dataset.view,
  }));
  assert.deepEqual(after, { toasts: ['Il vault condiviso non è presente su questo dispositivo.'], view: 'create' });
});
