// Keeping a vault in the file manager: a large one after its workflow's success, with its own
// line in the status bar, all or nothing; a small one before it. Real IndexedDB, whose keep
// transaction the tests hold open (a request after another) to look at the page meanwhile.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { installTestHost, resetPage } from './workflow-fixtures.mjs';

const KEEPING = /^Conservazione nel file manager\.\.\. \d+%$/;

let page;
before(async () => {
  page = await openPage();
  await installTestHost(page);
  await page.run(() => {
    window.testRoadDefaults = { ...VAULT_ROAD };
    const realPut = IDBObjectStore.prototype.put;
    // Holds the next keep's transaction open from its first piece on, until testReleaseKeep();
    // resolves once held.
    window.testHoldKeep = () =>
      new Promise((held) => {
        IDBObjectStore.prototype.put = function (...args) {
          const request = realPut.apply(this, args);
          if (this.name !== 'ciphertexts') return request;
          IDBObjectStore.prototype.put = realPut;
          let released = false;
          window.testReleaseKeep = () => {
            released = true;
          };
          const hold = () => {
            if (!released) this.count().onsuccess = hold;
          };
          request.addEventListener('success', () => {
            hold();
            held();
          });
          return request;
        };
      });
    // Makes the next keep's second piece fail in the database (a key already taken).
    window.testFailKeep = () => {
      let pieces = 0;
      IDBObjectStore.prototype.put = function (value, key) {
        if (this.name !== 'ciphertexts' || ++pieces < 2) return realPut.call(this, value, key);
        IDBObjectStore.prototype.put = realPut;
        return this.add(value, [key[0], 0]);
      };
    };
    window.testView = () => ({
      createStatus: document.getElementById('createStatus').textContent,
      openStatus: document.getElementById('openStatus').textContent,
      keepLine: document.getElementById('statusKeep').classList.contains('is-hidden')
        ? null
        : document.getElementById('statusKeepText').textContent,
      saveEnabled: !document.getElementById('downloadVaultBtn').disabled,
      pdfEnabled: !document.getElementById('downloadRecapPdfBtn').disabled,
      openSaveEnabled: !document.getElementById('downloadOpenBtn').disabled,
      cards: [...document.querySelectorAll('#fmGrid .win-fm-card')].map((c) => c.dataset.id),
      toasts: window.testToasts(),
    });
    window.testCreate = (size) => {
      window.testPick('fileInput', new File([new Uint8Array(size).fill(7)], 'kept.bin'));
      document.getElementById('password').value = 'keep-pass-1';
      document.getElementById('confirmPassword').value = 'keep-pass-1';
      document.getElementById('saveToFileManager').checked = true;
      return createVault();
    };
    // The stores as they are for one id: the record's fields and the pieces' count.
    window.testStoredRaw = (id) =>
      openDB().then(
        (db) =>
          new Promise((resolve) => {
            const tx = db.transaction(['vaults', 'ciphertexts']);
            const out = {};
            tx.objectStore('vaults').get(id).onsuccess = (e) => {
              out.record = e.target.result ?? null;
            };
            tx.objectStore('ciphertexts').count(IDBKeyRange.bound([id], [id, []])).onsuccess = (e) => {
              out.pieces = e.target.result;
            };
            tx.oncomplete = () => resolve(out);
          }),
      );
  });
});
after(() => page?.close());
beforeEach(async () => {
  await resetPage(page);
  await page.run(() => {
    Object.assign(VAULT_ROAD, window.testRoadDefaults, { pieceBytes: 96, oneShotMaxBytes: 100 });
    switchView('create');
  });
});

test('a large vault is kept after its create, with its own line, its file and recap usable meanwhile', async () => {
  const r = await page.run(async () => {
    const held = window.testHoldKeep();
    await window.testCreate(1000);
    await held;
    const id = lastVaultRecap.vault.id;
    const during = window.testView();
    // The save works while the keep runs.
    document.getElementById('downloadVaultBtn').click();
    await window.testWaitFor(() => window.testHost.saves.length === 1);
    window.testReleaseKeep();
    await keepQueue;
    await window.testWaitFor(() => window.testView().cards.includes(id));
    const stored = await dbGet(id);
    return {
      id,
      during,
      after: window.testView(),
      saved: window.testSavedText(0) === (await currentVaultBlob.text()),
      same: (await VaultCiphertext.of(stored.ciphertext).text()) === (await lastVaultRecap.vault.ciphertext.text()),
      // Exported from its pieces, the stored vault is its .vault file byte for byte.
      exported: (await vaultToJsonBlob(toPortableVault(stored)).text()) === (await currentVaultBlob.text()),
      pieces: (await window.testStoredRaw(id)).pieces,
    };
  });
  assert.equal(r.during.createStatus, 'Vault creato con successo.');
  assert.match(r.during.keepLine, KEEPING);
  assert.deepEqual([r.during.saveEnabled, r.during.pdfEnabled, r.during.cards], [true, true, []]);
  assert.equal(r.after.keepLine, null);
  assert.deepEqual(r.after.cards, [r.id]);
  assert.ok(r.pieces > 1, String(r.pieces));
  assert.deepEqual([r.saved, r.same, r.exported], [true, true, true]);
});

test('a small vault is stored before its create or open says it succeeded', async () => {
  const r = await page.run(async () => {
    VAULT_ROAD.oneShotMaxBytes = window.testRoadDefaults.oneShotMaxBytes;
    let held = window.testHoldKeep();
    const creating = window.testCreate(1000);
    await held;
    const createHeld = window.testView();
    window.testReleaseKeep();
    await creating;
    const created = window.testView();
    const file = currentVaultBlob;
    await dbClear();
    held = window.testHoldKeep();
    window.testPick('vaultInput', new File([file], 'kept.bin.vault'));
    document.getElementById('unlockPassword').value = 'keep-pass-1';
    document.getElementById('openSaveToFileManager').checked = true;
    const opening = openVault();
    await held;
    const openHeld = window.testView();
    window.testReleaseKeep();
    await opening;
    return { createHeld, created, openHeld, opened: window.testView() };
  });
  assert.deepEqual(
    [r.createHeld.createStatus, r.createHeld.keepLine, r.createHeld.saveEnabled],
    ['Crittografia in corso...', null, false],
  );
  assert.equal(r.created.createStatus, 'Vault creato con successo.');
  assert.equal(r.created.cards.length, 1);
  assert.deepEqual([r.openHeld.openStatus, r.openHeld.openSaveEnabled], ['Decrittazione in corso...', false]);
  assert.equal(r.opened.openStatus, 'Vault aperto correttamente.');
  assert.equal(r.opened.cards.length, 1);
});

test('a large vault opened from its file is kept after the open, from the pieces it decrypted', async () => {
  const r = await page.run(async () => {
    await window.testCreate(1000);
    await keepQueue;
    const file = currentVaultBlob;
    const made = await lastVaultRecap.vault.ciphertext.text();
    await dbClear();
    await renderFileManager();
    const held = window.testHoldKeep();
    window.testPick('vaultInput', new File([file], 'kept.bin.vault'));
    document.getElementById('unlockPassword').value = 'keep-pass-1';
    document.getElementById('openSaveToFileManager').checked = true;
    await openVault();
    await held;
    const during = window.testView();
    window.testReleaseKeep();
    await keepQueue;
    const [stored] = await dbGetAll();
    return {
      during,
      after: window.testView(),
      openCount: stored.openCount,
      same: (await stored.ciphertext.text()) === made,
    };
  });
  assert.equal(r.during.openStatus, 'Vault aperto correttamente.');
  assert.match(r.during.keepLine, KEEPING);
  assert.deepEqual([r.during.openSaveEnabled, r.during.cards], [true, []]);
  assert.deepEqual([r.after.keepLine, r.after.cards.length, r.openCount, r.same], [null, 1, 1, true]);
});

test('a keep the database refuses midway says so in a toast and leaves nothing stored; the next keep works', async () => {
  const r = await page.run(async () => {
    window.testFailKeep();
    await window.testCreate(1000);
    const failed = await keepQueue;
    const id = lastVaultRecap.vault.id;
    const view = window.testView();
    const raw = await window.testStoredRaw(id);
    document.getElementById('toastRoot').innerHTML = '';
    await window.testCreate(1000);
    const next = await keepQueue;
    await window.testWaitFor(() => window.testView().cards.length === 1);
    return { failed, view, raw, next, nextCards: window.testView().cards, nextId: lastVaultRecap.vault.id };
  });
  assert.equal(r.failed, false);
  assert.equal(r.view.createStatus, 'Vault creato con successo.');
  assert.ok(
    r.view.toasts.some((text) => text.startsWith('Conservazione nel file manager non riuscita: ')),
    JSON.stringify(r.view.toasts),
  );
  assert.deepEqual([r.view.keepLine, r.view.cards, r.view.saveEnabled], [null, [], true]);
  assert.deepEqual(r.raw, { record: null, pieces: 0 });
  assert.deepEqual([r.next, r.nextCards], [true, [r.nextId]]);
});

test('an import of a file already kept replaces the stored vault whole, its pieces included', async () => {
  const r = await page.run(async () => {
    // Kept with many pieces; the file imported holds another, shorter ciphertext under its id.
    await window.testCreate(3000);
    await keepQueue;
    const { id } = lastVaultRecap.vault;
    const before = await window.testStoredRaw(id);
    await dbUpdate(id, { displayName: 'Renamed', openCount: 2 });
    const other = await encryptVault(new File(['short'], 'short.txt'), 'keep-pass-1');
    const file = vaultToJsonBlob({ ...other, id });
    await importVaultFiles([new File([file], 'again.vault')]);
    const stored = await dbGet(id);
    return {
      before: before.pieces,
      after: await window.testStoredRaw(id),
      json: JSON.stringify({ ...stored, ciphertext: await VaultCiphertext.of(stored.ciphertext).text(), savedAt: 'x' }),
      expected: JSON.stringify({
        ...other,
        id,
        ciphertext: await VaultCiphertext.of(other.ciphertext).text(),
        displayName: 'short.txt',
        savedAt: 'x',
      }),
      opened: new TextDecoder().decode((await decryptVault(stored, 'keep-pass-1')).fileBytes),
      cards: window.testView().cards,
    };
  });
  assert.ok(r.before > 1, String(r.before));
  assert.equal(r.after.pieces, 1);
  assert.equal(r.json, r.expected);
  assert.equal(r.opened, 'short');
  assert.equal(r.cards.length, 1);
});
