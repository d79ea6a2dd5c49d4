// What the real host refuses and how the application meets hostile or broken vault files.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle, eventually } from './app.mjs';

const PASSWORD = 'Refusal-pass-9';
const outDir = tempDir('out');
let app;

before(async () => {
  app = await startApp({ dataHome: tempDir('data') });
});
after(() => app?.close());
beforeEach(() =>
  app.run(async () => {
    await dbClear();
    localStorage.removeItem('vault-activity');
    document.getElementById('toastRoot').innerHTML = '';
  }),
);

// Sends write_file from the page as the saving code does; gives the host's refusal or "written".
function writeFromPage(target) {
  return app.run(
    (file) =>
      window.drevantoHost.core
        .invoke('plugin:fs|write_file', new TextEncoder().encode('intruder'), {
          headers: { path: encodeURIComponent(file), options: '{}' },
        })
        .then(
          () => 'written',
          (e) => String((e && e.message) || e),
        ),
    target,
  );
}

test('the host writes only to a path that a save dialog of this run returned', async () => {
  const granted = path.join(outDir, 'granted.txt');
  app.dialogs.answerNext(granted);
  const chosen = await app.run(() =>
    window.drevantoHost.core.invoke('plugin:dialog|save', { options: { defaultPath: 'granted.txt' } }),
  );
  assert.equal(chosen, granted);

  const refused = [
    path.join(outDir, 'never-chosen.txt'),
    path.join(outDir, 'granted.txt.bak'),
    path.join(outDir, 'sub', '..', 'other.txt'),
    '/etc/drevanto-e2e-intruder',
  ];
  for (const target of refused) {
    assert.equal(await writeFromPage(target), `forbidden path: ${target}`, target);
    assert.equal(fs.existsSync(path.normalize(target)), false, target);
  }
  assert.equal(await writeFromPage(granted), 'written');
  assert.equal(fs.readFileSync(granted, 'utf8'), 'intruder');
});

// A vault made by the page's own code, as JSON text, with `change(record, arg)`
// (self-contained: it runs in the page) applied to its record.
function vaultText(change = (record) => record, arg = null) {
  return app.run(
    async (changeSrc, password, arg) => {
      const record = await encryptVault(new File(['secret text'], 'plain.txt', { type: 'text/plain' }), password, {});
      return JSON.stringify(new Function(`return (${changeSrc})`)()(record, arg));
    },
    change.toString(),
    PASSWORD,
    arg,
  );
}

async function openPicked(text, name = 'picked.vault') {
  await app.run(() => switchView('open'));
  await app.pickFiles('vaultInput', writeTempFile(name, text));
  await typeInto(app, 'unlockPassword', PASSWORD);
  await click(app, '#openVaultBtn');
  await waitForButtonIdle(app, 'openVaultBtn');
  return app.run(() => document.getElementById('openStatus').textContent);
}

test('a hostile file name offers only its last component and stays text everywhere', async () => {
  const hostile = '../../<img src=x onerror="window.__pwned=1">.txt';
  const lastComponent = '<img src=x onerror="window.__pwned=1">.txt';
  assert.equal(
    await openPicked(await vaultText((r, fileName) => ({ ...r, fileName }), hostile)),
    'Vault aperto correttamente.',
  );

  const target = path.join(outDir, 'hostile-saved.txt');
  app.dialogs.answerNext(target);
  await click(app, '#downloadOpenBtn');
  await eventually(app, (text) => window.testToasts().includes(text), `File salvato in: ${target}`);
  assert.equal(fs.readFileSync(target, 'utf8'), 'secret text');
  assert.equal(
    app.dialogs
      .shown()
      .filter((d) => d.dialog === 'save')
      .at(-1).suggestedName,
    lastComponent,
  );

  await app.run(() => switchView('filemanager'));
  const shown = await eventually(app, () => {
    const name = document.querySelector('#fmGrid .win-fm-card__name');
    if (!name) return null;
    switchView('activity');
    return {
      card: name.textContent,
      cardTitle: name.getAttribute('title'),
      log: document.querySelector('#activityLogDesktop .win-activity-item').textContent,
      images: document.querySelectorAll('img').length,
      pwned: window.__pwned === 1,
    };
  });
  assert.equal(shown.card, hostile);
  assert.equal(shown.cardTitle, hostile);
  assert.ok(shown.log.endsWith(` - Aperto vault ${hostile}`), shown.log);
  assert.equal(shown.images, 0);
  assert.equal(shown.pwned, false);
});

test('a truncated vault gives the translated or the engine message and stores nothing', async () => {
  const whole = await vaultText();
  const cases = [
    { name: 'cut in the middle of the JSON', text: whole.slice(0, Math.floor(whole.length / 2)), engine: true },
    {
      name: 'ciphertext cut short',
      text: await vaultText((r) => ({ ...r, ciphertext: r.ciphertext.slice(0, 8) })),
      message: 'Password errata o file corrotto.',
    },
  ];
  for (const c of cases) {
    const status = await openPicked(c.text);
    if (c.engine) {
      // The engine's own JSON error passes through untranslated.
      const expected = await app.run((text) => {
        try {
          JSON.parse(text);
        } catch (e) {
          return e.message;
        }
      }, c.text);
      assert.equal(status, expected, c.name);
    } else {
      assert.equal(status, c.message, c.name);
    }
    assert.deepEqual(await app.run(() => dbGetAll()), [], c.name);
    assert.equal(await app.run(() => document.getElementById('downloadOpenBtn').disabled), true, c.name);
  }
});
