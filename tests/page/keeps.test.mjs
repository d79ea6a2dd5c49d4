// Keeping a vault in the file manager: one held in pieces (or by the host) after its workflow's
// success, its pieces put at once one by one and its record at its turn, with its own line in the
// status bar, stored whole or not at all; one held whole before it. Real IndexedDB, whose keep
// transactions the tests hold open (a request after another) to look at the page meanwhile.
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
    // Makes the next keep's second piece fail in the database (the first piece's key, taken).
    window.testFailKeep = () => {
      let firstKey = null;
      IDBObjectStore.prototype.put = function (value, key) {
        if (this.name !== 'ciphertexts') return realPut.call(this, value, key);
        if (firstKey === null) {
          firstKey = key;
          return realPut.call(this, value, key);
        }
        IDBObjectStore.prototype.put = realPut;
        return this.add(value, firstKey);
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
    // A new vault's record whose ciphertext is held in pieces of 128 characters, as the store
    // gives a large one back (the host's Base64 reaches the store in pieces too).
    window.testRecordInPieces = async (size) => {
      const made = await encryptVault(new File([new Uint8Array(size).fill(7)], 'kept.bin'), 'keep-pass-1');
      const pieces = made.ciphertext.match(/.{1,128}/g);
      return { ...made, ciphertext: VaultCiphertext.ofPieces(pieces), displayName: 'kept.bin', savedAt: 'x' };
    };
    // Holds the keeps' queue until testLetKeepsGo().
    window.testHoldQueue = () => {
      keepQueue = new Promise((resolve) => {
        window.testLetKeepsGo = () => resolve(true);
      });
    };
    // Makes the ciphertext's pieces come one by one, noting for each, when it is asked for, the
    // pieces of its id in the store and the keep line; `fail` ends the pieces with an error there.
    window.testFollowPieces = (record, { fail = Infinity } = {}) => {
      const pieces = [...record.ciphertext.parts];
      const asked = [];
      record.ciphertext.piecesToStore = async function* () {
        for (let n = 0; n <= pieces.length; n++) {
          const { pieces: stored } = await window.testStoredRaw(record.id);
          asked.push({ stored, keepLine: window.testView().keepLine });
          if (n === fail) throw new Error('the host read failed');
          if (n < pieces.length) yield pieces[n];
        }
      };
      return asked;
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
    Object.assign(VAULT_ROAD, window.testRoadDefaults);
    switchView('create');
  });
});

test('a vault held in pieces is kept after the success, with its own line, its file usable meanwhile', async () => {
  const r = await page.run(async () => {
    const record = await window.testRecordInPieces(1000);
    const held = window.testHoldKeep();
    let success = null;
    const { stored } = await keepVault(record, (tooLarge) => {
      success = { tooLarge, view: window.testView() };
    });
    await held;
    const during = window.testView();
    window.testReleaseKeep();
    const kept = await stored;
    await window.testWaitFor(() => window.testView().cards.includes(record.id));
    const storedRecord = await dbGet(record.id);
    return {
      id: record.id,
      success,
      during,
      kept,
      after: window.testView(),
      same: (await VaultCiphertext.of(storedRecord.ciphertext).text()) === (await record.ciphertext.text()),
      // Exported from its pieces, the stored vault is the .vault file of the record byte for byte.
      exported:
        (await vaultToJsonBlob(toPortableVault(storedRecord)).text()) ===
        (await vaultToJsonBlob(toPortableVault(record)).text()),
      pieces: (await window.testStoredRaw(record.id)).pieces,
    };
  });
  assert.deepEqual([r.success.tooLarge, r.success.view.cards, r.success.view.keepLine], [false, [], null]);
  assert.match(r.during.keepLine, KEEPING);
  assert.deepEqual(r.during.cards, []);
  assert.equal(r.kept, true);
  assert.equal(r.after.keepLine, null);
  assert.deepEqual(r.after.cards, [r.id]);
  assert.ok(r.pieces > 1, String(r.pieces));
  assert.deepEqual([r.same, r.exported], [true, true]);
});

test('a large keep puts each piece at once, before it reads the next, and its record at its turn; the keep line follows the pieces put', async () => {
  const r = await page.run(async () => {
    // Held behind an earlier keep: its pieces are all put, and no record names them yet.
    window.testHoldQueue();
    const first = await window.testRecordInPieces(3000);
    const firstAsked = window.testFollowPieces(first);
    const firstStored = (await keepVault(first)).stored;
    await window.testWaitFor(() => firstAsked.length > first.ciphertext.parts.length);
    const held = { raw: await window.testStoredRaw(first.id), view: window.testView() };
    window.testLetKeepsGo();
    const firstKept = await firstStored;
    // At its turn at once: the line shows the share put when each next piece is asked for.
    const second = await window.testRecordInPieces(3000);
    const secondAsked = window.testFollowPieces(second);
    const secondKept = await (await keepVault(second)).stored;
    await window.testWaitFor(() => window.testView().cards.length === 2);
    const opened = await decryptVault(await dbGet(second.id), 'keep-pass-1');
    return {
      count: first.ciphertext.parts.length,
      lengths: second.ciphertext.parts.map((part) => part.length),
      held,
      firstKept,
      firstAsked,
      secondKept,
      secondAsked,
      opened: opened.fileBytes.length,
      after: window.testView(),
      raw: [await window.testStoredRaw(first.id), await window.testStoredRaw(second.id)],
    };
  });
  const pieceNumbers = [...Array(r.count + 1).keys()];
  assert.deepEqual(
    r.firstAsked.map((a) => a.stored),
    pieceNumbers,
  );
  assert.deepEqual(
    r.firstAsked.map((a) => a.keepLine),
    pieceNumbers.map(() => null),
  );
  assert.deepEqual([r.held.raw.record, r.held.raw.pieces, r.held.view.cards], [null, r.count, []]);
  assert.equal(r.firstKept, true);
  const total = r.lengths.reduce((a, b) => a + b, 0);
  let put = 0;
  const shares = [0, ...r.lengths.map((length) => Math.floor(((put += length) / total) * 100))];
  assert.deepEqual(
    r.secondAsked.map((a) => a.stored),
    pieceNumbers,
  );
  assert.deepEqual(
    r.secondAsked.map((a) => a.keepLine),
    shares.map((n) => `Conservazione nel file manager... ${n}%`),
  );
  assert.equal(r.secondKept, true);
  assert.equal(r.opened, 3000);
  assert.equal(r.after.keepLine, null);
  assert.deepEqual(r.after.toasts, []);
  assert.deepEqual(
    r.raw.map((raw) => raw.pieces),
    [r.count, r.count],
  );
});

test('a small vault is stored before its create or open says it succeeded', async () => {
  const r = await page.run(async () => {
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

test('a keep that fails before its record is stored says so in a toast and leaves nothing stored; the next keep works', async () => {
  const cases = {
    'the database refuses the second piece': async (record) => {
      window.testFailKeep();
      return (await keepVault(record)).stored;
    },
    'the reading of the pieces fails at the third': async (record) => {
      window.testFollowPieces(record, { fail: 2 });
      return (await keepVault(record)).stored;
    },
    'the store is cleared between its pieces and its record': async (record) => {
      window.testHoldQueue();
      const asked = window.testFollowPieces(record);
      const { stored } = await keepVault(record);
      await window.testWaitFor(() => asked.length > record.ciphertext.parts.length);
      await dbClear();
      window.testLetKeepsGo();
      return stored;
    },
  };
  for (const [name, fail] of Object.entries(cases)) {
    const r = await page.run(async (src) => {
      document.getElementById('toastRoot').innerHTML = '';
      const record = await window.testRecordInPieces(1000);
      const failed = await new Function(`return (${src})`)()(record);
      const view = window.testView();
      const raw = await window.testStoredRaw(record.id);
      document.getElementById('toastRoot').innerHTML = '';
      const next = await (await keepVault(await window.testRecordInPieces(1000))).stored;
      await window.testWaitFor(() => window.testView().cards.length === 1);
      const nextCards = window.testView().cards;
      await dbClear();
      await renderFileManager();
      return { failed, view, raw, next, nextCards, failedId: record.id };
    }, fail.toString());
    assert.equal(r.failed, false, name);
    assert.ok(
      r.view.toasts.some((text) => text.startsWith('Conservazione nel file manager non riuscita: ')),
      `${name}: ${JSON.stringify(r.view.toasts)}`,
    );
    assert.deepEqual([r.view.keepLine, r.view.cards], [null, []], name);
    assert.deepEqual(r.raw, { record: null, pieces: 0 }, name);
    assert.equal(r.next, true, name);
    assert.equal(r.nextCards.length, 1, name);
    assert.notEqual(r.nextCards[0], r.failedId, name);
  }
});

test('an import of a file already kept replaces the stored vault whole, its pieces included', async () => {
  const r = await page.run(async () => {
    // Kept with many pieces; the file imported holds another, shorter ciphertext under its id.
    const kept = await window.testRecordInPieces(3000);
    await dbPut(kept);
    const { id } = kept;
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
