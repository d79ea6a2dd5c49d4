// The page database when the application goes away in the middle of a write: a window
// closed or a process killed while a large vault is being kept, and a process killed while
// the upgrade of a database of the first version moves its records apart. Each next start
// finds every vault whole or absent, and no piece that no record names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, tempDir, writeTempFile } from './app.mjs';

// The stores as they are: the records' ids and whether each holds its ciphertext, the
// pieces' keys (the name of a large keep's pieces read "key") and the moves left.
function readStoresRaw() {
  return openDB().then(
    (db) =>
      new Promise((resolve) => {
        const tx = db.transaction(['vaults', 'ciphertexts', 'moves']);
        const out = {};
        tx.objectStore('vaults').getAll().onsuccess = (e) => {
          out.records = e.target.result.map((r) => [r.id, r.ciphertext === undefined ? 'apart' : 'inside']);
        };
        tx.objectStore('ciphertexts').getAllKeys().onsuccess = (e) => {
          out.pieces = e.target.result.map((key) => (key.length === 3 ? [key[0], 'key', key[2]] : key));
        };
        tx.objectStore('moves').getAllKeys().onsuccess = (e) => {
          out.moves = e.target.result;
        };
        tx.oncomplete = () => resolve(out);
      }),
  );
}
const rawStores = (app) => app.run((src) => new Function(`return (${src})`)()(), readStoresRaw.toString());

// Where a large keep is held until the application goes away, set up in the page; the page's
// window.testKeepHeld turns true once it is. Sent into the page as source.
const KEEP_HOLDS = {
  // Every piece put, its record never written.
  beforeItsRecord: () => {
    window.dbPutNamingPieces = () => {
      window.testKeepHeld = true;
      return new Promise(() => {});
    };
  },
  // The first piece put, the transaction of the second held open (a request after another).
  withinItsSecondPiece: () => {
    const realPut = IDBObjectStore.prototype.put;
    let pieces = 0;
    IDBObjectStore.prototype.put = function (...args) {
      const request = realPut.apply(this, args);
      if (this.name !== 'ciphertexts' || ++pieces < 2) return request;
      IDBObjectStore.prototype.put = realPut;
      const hold = () => {
        this.count().onsuccess = hold;
      };
      request.addEventListener('success', () => {
        hold();
        window.testKeepHeld = true;
      });
      return request;
    };
  },
};

test('a window closed or a process killed while a large vault is kept leaves nothing of it at the next start; it keeps again', async () => {
  // 4 MiB make several pieces of Base64, and count as large here: the host makes the vault,
  // and its keep comes after the success.
  const createLarge = async (app, name) => {
    await app.run(() => {
      VAULT_ROAD.oneShotMaxBytes = 1 << 20;
    });
    await app.pickHostFiles('fileInput', writeTempFile(name, Buffer.alloc(4 << 20, 9)));
    await app.run(async () => {
      document.getElementById('password').value = 'closed-pass-1';
      document.getElementById('confirmPassword').value = 'closed-pass-1';
      await createVault();
    });
  };
  const cases = [
    ['a window closed before its record is written', 'beforeItsRecord', (app) => app.close()],
    ['a process killed while its second piece is put', 'withinItsSecondPiece', (app) => app.kill()],
  ];
  for (const [name, hold, end] of cases) {
    const dataHome = tempDir('keep-ended');
    let app = await startApp({ dataHome });
    try {
      await app.run((src) => new Function(`return (${src})`)()(), KEEP_HOLDS[hold].toString());
      await createLarge(app, `${hold}.bin`);
      await app.run(() => window.testWaitFor(() => window.testKeepHeld));
      const during = await app.run(() => ({
        status: document.getElementById('createStatus').textContent,
        keeping: document.getElementById('statusKeepText').textContent,
      }));
      assert.equal(during.status, 'Vault creato con successo.', name);
      assert.match(during.keeping, /^Conservazione nel file manager\.\.\. \d+%$/, name);
      // With the record held back the stores can be read: its pieces, and no record.
      if (hold === 'beforeItsRecord') {
        const id = await app.run(() => lastVaultRecap.vault.id);
        const raw = await rawStores(app);
        assert.ok(raw.pieces.length > 1, name);
        assert.deepEqual(raw, { records: [], pieces: raw.pieces.map((_, n) => [id, 'key', n]), moves: [] }, name);
      }
      await end(app);

      app = await startApp({ dataHome });
      assert.deepEqual(await rawStores(app), { records: [], pieces: [], moves: [] }, name);
      const count = () => app.run(() => renderFileManager().then(() => document.getElementById('fmCount').textContent));
      assert.equal(await count(), '0', name);
      await createLarge(app, 'again.bin');
      assert.equal(await app.run(() => keepQueue), true, name);
      assert.equal(await count(), '1', name);
      assert.equal(
        await app.run(async () => (await decryptVault((await dbGetAll())[0], 'closed-pass-1')).blob.size),
        4 << 20,
        name,
      );
      // Deleted from the database on disk, it leaves no piece.
      await app.run(async () => dbDelete(lastVaultRecap.vault.id));
      assert.deepEqual(await rawStores(app), { records: [], pieces: [], moves: [] }, name);
    } finally {
      await app.close();
    }
  }
});

test('a start killed while the upgrade moves its records goes on at the next start and loses nothing', async () => {
  const dataHome = tempDir('upgrade-killed');
  let app = await startApp({ dataHome });
  let records;
  try {
    // The database made again as the first version kept it, then opened by the page anew with
    // the third move held open, as the start after an update would run it.
    records = await app.run(async () => {
      const vault = await encryptVault(
        new File(['before the update'], 'before.txt', { type: 'text/plain' }),
        'killed-pass-1',
      );
      const made = [
        { id: 1, ciphertext: 'QUJD'.repeat(1 << 16), fileName: 'one' },
        { ...vault, id: 2, displayName: 'Before', savedAt: '2025-01-01T00:00:00.000Z' },
        { id: 3, ciphertext: 'REVG'.repeat(1 << 20), fileName: 'three' },
        { id: 4, ciphertext: { odd: true }, fileName: 'four' },
      ];
      (await dbPromise).close();
      await new Promise((resolve) => {
        const r = indexedDB.deleteDatabase('DrevantoDB');
        r.onsuccess = r.onerror = resolve;
      });
      await new Promise((resolve, reject) => {
        const r = indexedDB.open('DrevantoDB', 1);
        r.onupgradeneeded = () => {
          const store = r.result.createObjectStore('vaults', { keyPath: 'id' });
          store.createIndex('createdAt', 'createdAt', { unique: false });
          store.createIndex('fileName', 'fileName', { unique: false });
          for (const record of made) store.put(record);
        };
        r.onsuccess = () => {
          r.result.close();
          resolve();
        };
        r.onerror = () => reject(r.error);
      });
      const realTransaction = IDBDatabase.prototype.transaction;
      let moves = 0;
      IDBDatabase.prototype.transaction = function (names, mode) {
        const tx = realTransaction.call(this, names, mode);
        if (mode !== 'readwrite' || [].concat(names).length !== 3 || ++moves < 3) return tx;
        let rounds = 0;
        const hold = () => {
          tx.objectStore('moves').count().onsuccess = () => {
            if (++rounds === 4) window.testMoveHeld = true;
            hold();
          };
        };
        hold();
        return tx;
      };
      dbPromise = null;
      vaultSummaries = null;
      await openDB();
      await window.testWaitFor(() => window.testMoveHeld);
      return made.map((r) => JSON.stringify(r));
    });
    await app.kill();

    app = await startApp({ dataHome });
    const out = await app.run(
      async (ids) => {
        await openDB();
        const ended = await earlierRecordsMoved;
        const read = [];
        for (const id of ids) {
          const record = await dbGet(id);
          read.push(JSON.stringify({ ...record, ciphertext: await VaultCiphertext.of(record.ciphertext).text() }));
        }
        const opened = new TextDecoder().decode((await decryptVault(await dbGet(2), 'killed-pass-1')).fileBytes);
        return { ended, read, opened };
      },
      [1, 2, 3, 4],
    );
    assert.equal(out.ended, true);
    assert.deepEqual(out.read, records);
    assert.equal(out.opened, 'before the update');
    const raw = await rawStores(app);
    assert.deepEqual(raw.records, [
      [1, 'apart'],
      [2, 'apart'],
      [3, 'apart'],
      [4, 'apart'],
    ]);
    assert.deepEqual(raw.pieces, [
      [1, 0],
      [2, 0],
      [3, 0],
      [4, 0],
    ]);
    assert.deepEqual(raw.moves, []);
  } finally {
    await app.close();
  }
});
