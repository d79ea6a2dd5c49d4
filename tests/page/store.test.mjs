// The page database in real IndexedDB (WebKitGTK): the five operations and the portable form.
import { test, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { eventually as eventuallyIn, installEffectSpies } from './page-spies.mjs';
import { installPageHelpers } from './workflow-fixtures.mjs';

let page;
before(async () => {
  page = await openPage();
  await installPageHelpers(page);
});
after(() => page?.close());
beforeEach(() => page.run(() => dbClear()));

const record = (id, extra = {}) => ({
  version: 1,
  format: 'drevanto-web',
  algorithm: 'AES-GCM',
  keyLength: 256,
  id,
  fileName: `${id}.txt`,
  mimeType: 'text/plain',
  size: 10,
  createdAt: '2026-01-01T00:00:00.000Z',
  expiresAt: null,
  maxOpens: 0,
  openCount: 0,
  salt: 's',
  iv: 'i',
  ciphertext: 'c',
  ...extra,
});

test('the database holds the records, the ciphertexts apart and the moves still to make', async () => {
  const schema = await page.run(async () => {
    const db = await openDB();
    const tx = db.transaction(['vaults', 'ciphertexts', 'moves']);
    const store = tx.objectStore('vaults');
    const index = (name) => {
      const i = store.index(name);
      return [i.keyPath, i.unique, i.multiEntry];
    };
    const keyOf = (name) => [
      tx.objectStore(name).keyPath,
      tx.objectStore(name).autoIncrement,
      [...tx.objectStore(name).indexNames],
    ];
    return {
      name: db.name,
      version: db.version,
      stores: [...db.objectStoreNames],
      keyPath: store.keyPath,
      autoIncrement: store.autoIncrement,
      indexes: [...store.indexNames],
      createdAt: index('createdAt'),
      fileName: index('fileName'),
      ciphertexts: keyOf('ciphertexts'),
      moves: keyOf('moves'),
      samePromise: openDB() === openDB() && dbPromise === openDB(),
    };
  });
  assert.deepEqual(schema, {
    name: 'DrevantoDB',
    version: 2,
    stores: ['ciphertexts', 'moves', 'vaults'],
    keyPath: 'id',
    autoIncrement: false,
    indexes: ['createdAt', 'fileName'],
    createdAt: ['createdAt', false, false],
    fileName: ['fileName', false, false],
    ciphertexts: [null, false, []],
    moves: [null, false, []],
    samePromise: true,
  });
});

// The stores as they are: each record, each piece's key, form and length, and the moves. The
// random bytes that name a large keep's pieces read "key" in a record, and their text in a
// piece's key [id, text, n] "key:N", N telling apart the names in the order first seen.
function readStoresRaw() {
  const seen = [];
  const keyName = (text) => {
    if (!seen.includes(text)) seen.push(text);
    return `key:${seen.indexOf(text)}`;
  };
  return openDB().then(
    (db) =>
      new Promise((resolve, reject) => {
        const tx = db.transaction(['vaults', 'ciphertexts', 'moves']);
        const out = { records: [], pieces: [], moves: [] };
        tx.objectStore('vaults').getAll().onsuccess = (e) => {
          out.records = e.target.result.map((r) => ({
            keys: Object.keys(r),
            ciphertext:
              r.ciphertext === undefined
                ? 'undefined'
                : r.ciphertext instanceof ArrayBuffer
                  ? 'key'
                  : typeof r.ciphertext,
          }));
        };
        tx.objectStore('ciphertexts').openCursor().onsuccess = (e) => {
          const cursor = e.target.result;
          if (!cursor) return;
          const v = cursor.value;
          out.pieces.push([
            cursor.key.length === 3 ? [cursor.key[0], keyName(cursor.key[1]), cursor.key[2]] : cursor.key,
            typeof v === 'string' ? 'text' : v instanceof Uint8Array ? 'bytes' : 'value',
            v?.length ?? null,
          ]);
          cursor.continue();
        };
        tx.objectStore('moves').getAllKeys().onsuccess = (e) => {
          out.moves = e.target.result;
        };
        tx.oncomplete = () => resolve(out);
        tx.onerror = () => reject(tx.error);
      }),
  );
}

test('a ciphertext is kept apart from its record, in pieces of at most 4 MiB, and read back in its place', async () => {
  const MiB = 1048576;
  const out = await page.run(async (readRaw) => {
    const MiB = 1048576;
    const long = 'QUJD'.repeat((9 * MiB) / 4 + 1);
    const bytes = (n, c) => new Uint8Array(n).fill(c);
    const records = [
      { id: 'l', ciphertext: long, z: true },
      { id: 'n', ciphertext: 42 },
      { id: 'o', ciphertext: { nested: [1] }, after: 'x' },
      {
        id: 'p',
        format: 'f',
        ciphertext: VaultCiphertext.ofPieces([bytes(5 * MiB, 0x41), bytes(MiB, 0x42)]),
        tail: 'x',
      },
      { id: 's', a: 1, ciphertext: 'AAAA', b: 2 },
      { id: 'u', ciphertext: undefined, after: 1 },
      { id: 'x', only: 'fields' },
    ];
    for (const record of records) await dbPut(record);
    const raw = await new Function(`return (${readRaw})`)()();
    const back = {};
    for (const { id } of records) {
      const r = await dbGet(id);
      const c = r.ciphertext;
      back[id] = {
        keys: Object.keys(r),
        form: c instanceof VaultCiphertext ? 'pieces' : typeof c,
        json: JSON.stringify(r),
      };
      if (c instanceof VaultCiphertext)
        back[id].same = (await c.text()) === (id === 'l' ? long : 'A'.repeat(5 * MiB) + 'B'.repeat(MiB));
    }
    const plain = ['n', 'o', 's', 'u', 'x'].map(
      (id) => back[id].json === JSON.stringify(records.find((r) => r.id === id)),
    );
    // A record replaced by one with a shorter ciphertext keeps none of the longer one's pieces.
    await dbPut({ id: 'l', ciphertext: 'BBBB' });
    await dbDelete('p');
    await dbDelete(IDBKeyRange.bound('n', 'o'));
    const afterDeletes = (await new Function(`return (${readRaw})`)()()).pieces.map(([key]) => key);
    await dbClear();
    const cleared = await new Function(`return (${readRaw})`)()();
    return { raw, back, plain, afterDeletes, cleared };
  }, readStoresRaw.toString());
  assert.deepEqual(out.raw.records, [
    { keys: ['id', 'ciphertext', 'z'], ciphertext: 'undefined' },
    { keys: ['id', 'ciphertext'], ciphertext: 'undefined' },
    { keys: ['id', 'ciphertext', 'after'], ciphertext: 'undefined' },
    { keys: ['id', 'format', 'ciphertext', 'tail'], ciphertext: 'undefined' },
    { keys: ['id', 'a', 'ciphertext', 'b'], ciphertext: 'undefined' },
    { keys: ['id', 'ciphertext', 'after'], ciphertext: 'undefined' },
    { keys: ['id', 'only'], ciphertext: 'undefined' },
  ]);
  assert.deepEqual(out.raw.pieces, [
    [['l', 0], 'text', 4 * MiB],
    [['l', 1], 'text', 4 * MiB],
    [['l', 2], 'text', MiB + 4],
    [['n', 0], 'value', null],
    [['o', 0], 'value', null],
    [['p', 0], 'bytes', 4 * MiB],
    [['p', 1], 'bytes', MiB],
    [['p', 2], 'bytes', MiB],
    [['s', 0], 'text', 4],
  ]);
  assert.deepEqual(out.raw.moves, []);
  assert.deepEqual(out.back.l.keys, ['id', 'ciphertext', 'z']);
  assert.deepEqual(out.back.p.keys, ['id', 'format', 'ciphertext', 'tail']);
  assert.deepEqual(
    [out.back.l.form, out.back.l.same, out.back.p.form, out.back.p.same],
    ['pieces', true, 'pieces', true],
  );
  assert.deepEqual(out.plain, [true, true, true, true, true]);
  assert.deepEqual(out.afterDeletes, [
    ['l', 0],
    ['s', 0],
  ]);
  assert.deepEqual(out.cleared, { records: [], pieces: [], moves: [] });
});

test("a large vault's pieces are put one by one under keys no record names, until its record, written last, names them", async () => {
  const MiB = 1048576;
  const out = await page.run(async (readRaw) => {
    const MiB = 1048576;
    const readRawNow = () => new Function(`return (${readRaw})`)()();
    // 6 MiB of Base64: a first piece as bytes, a second longer than a piece of the store.
    const vault = await encryptVault(new File([new Uint8Array(4.5 * MiB).fill(3)], 'big.bin'), 'big-pass-1');
    const record = { ...vault, displayName: 'Big', savedAt: '2026-01-01T00:00:00.000Z' };
    const text = vault.ciphertext;
    await dbPut({ ...record, ciphertext: 'AAAA' });
    // Each piece is asked for once the one before is in the store, in a transaction that ended.
    const storedWhenAsked = [];
    async function* pieces() {
      storedWhenAsked.push((await readRawNow()).pieces.length);
      yield new TextEncoder().encode(text.slice(0, 1000));
      storedWhenAsked.push((await readRawNow()).pieces.length);
      yield text.slice(1000);
      storedWhenAsked.push((await readRawNow()).pieces.length);
    }
    const shares = [];
    const written = await dbPutPieces(vault.id, pieces(), text.length, (share) => shares.push(share));
    const beforeRecord = {
      raw: await readRawNow(),
      text: await VaultCiphertext.of((await dbGet(vault.id)).ciphertext).text(),
      summaries: (await loadVaultSummaries()).map((s) => s.displayName),
    };
    await dbPutNamingPieces(record, written);
    const raw = await readRawNow();
    await dbUpdate(vault.id, { displayName: 'Renamed', openCount: 1 });
    const stored = await dbGet(vault.id);
    const read = [];
    for await (const piece of dbReadPieces(vault.id)) read.push(piece);
    const readText = read.map((p) => (typeof p === 'string' ? p : new TextDecoder('latin1').decode(p))).join('');
    const afterUpdate = await readRawNow();
    const opened = (await decryptVault(stored, 'big-pass-1')).fileBytes;
    const exported = await vaultToJsonBlob(toPortableVault(stored)).text();
    // Replaced by a vault held whole, then deleted: no piece of it stays.
    await dbPut({ ...record, ciphertext: 'BBBB' });
    const replaced = await readRawNow();
    await dbDelete(vault.id);
    return {
      id: vault.id,
      storedWhenAsked,
      shares,
      beforeRecord: { ...beforeRecord, text: beforeRecord.text === 'AAAA' },
      raw,
      afterUpdate: afterUpdate.records,
      same: (await VaultCiphertext.of(stored.ciphertext).text()) === text,
      keys: Object.keys(stored),
      read: read.map((p) => [typeof p === 'string' ? 'text' : 'bytes', p.length]),
      readSame: readText === text,
      opened: opened.length === 4.5 * MiB && opened.every((b) => b === 3),
      exported: exported === JSON.stringify({ ...vault, openCount: 1 }),
      replaced: replaced.pieces,
      deleted: await readRawNow(),
    };
  }, readStoresRaw.toString());
  const rest = 6 * MiB + 24 - 1000 - 4 * MiB;
  assert.deepEqual(out.storedWhenAsked, [1, 2, 4]);
  assert.equal(out.shares.length, 3);
  assert.equal(out.shares.at(-1), 1);
  // Until its record is written, the vault stored before stays as it was, beside the new pieces.
  assert.deepEqual(out.beforeRecord.summaries, ['Big']);
  assert.equal(out.beforeRecord.text, true);
  assert.deepEqual(
    out.beforeRecord.raw.records.map((r) => r.ciphertext),
    ['undefined'],
  );
  assert.deepEqual(
    out.beforeRecord.raw.pieces.map(([key]) => key),
    [
      [out.id, 0],
      [out.id, 'key:0', 0],
      [out.id, 'key:0', 1],
      [out.id, 'key:0', 2],
    ],
  );
  assert.deepEqual(out.raw.records.length, 1);
  assert.equal(out.raw.records[0].ciphertext, 'key');
  assert.deepEqual(out.raw.records[0].keys, out.keys);
  assert.deepEqual(
    out.raw.pieces.map(([key, form, length]) => [key.slice(1), form, length]),
    [
      [['key:0', 0], 'bytes', 1000],
      [['key:0', 1], 'text', 4 * MiB],
      [['key:0', 2], 'text', rest],
    ],
  );
  assert.equal(out.afterUpdate[0].ciphertext, 'key');
  assert.deepEqual(out.read, [
    ['bytes', 1000],
    ['text', 4 * MiB],
    ['text', rest],
  ]);
  assert.deepEqual([out.same, out.readSame, out.opened, out.exported], [true, true, true, true]);
  assert.deepEqual(
    out.replaced.map(([key]) => key.slice(1)),
    [[0]],
  );
  assert.deepEqual(out.deleted, { records: [], pieces: [], moves: [] });
});

test('pieces that no record names are removed at the next start; what a record names stays, in every form', async () => {
  const made = await page.run(async () => {
    const vault = await encryptVault(new File(['every form'], 'forms.txt', { type: 'text/plain' }), 'forms-pass-1');
    const text = vault.ciphertext;
    async function* halves() {
      yield text.slice(0, 20);
      yield text.slice(20);
    }
    const records = {
      whole: { ...vault, id: 'a-whole', displayName: 'Whole' },
      numbered: { ...vault, id: 'b-numbered', displayName: 'Numbered' },
      keyed: { ...vault, id: 'c-keyed', displayName: 'Keyed' },
    };
    // The first version's record, holding its ciphertext.
    const db = await openDB();
    await new Promise((resolve) => {
      const tx = db.transaction('vaults', 'readwrite');
      tx.objectStore('vaults').put(records.whole);
      tx.oncomplete = resolve;
    });
    await dbPut(records.numbered);
    await dbPutNamingPieces(records.keyed, await dbPutPieces('c-keyed', halves(), text.length));
    // Keeps stopped before their record: beside each record, and of a vault never stored.
    for (const id of ['a-whole', 'b-numbered', 'c-keyed', 'd-never']) await dbPutPieces(id, halves(), text.length);
    // As text: a value back from the page loses its keys' order.
    return { ids: Object.values(records).map((r) => r.id), vaultJson: JSON.stringify(vault) };
  });
  await page.reload();
  await installPageHelpers(page);
  const out = await page.run(
    async (readRaw, { ids, vaultJson }) => {
      const vault = JSON.parse(vaultJson);
      await openDB();
      const raw = await new Function(`return (${readRaw})`)()();
      const read = [];
      for (const id of ids) {
        const record = await dbGet(id);
        read.push({
          id,
          text: (await VaultCiphertext.of(record.ciphertext).text()) === vault.ciphertext,
          opened: new TextDecoder().decode((await decryptVault(record, 'forms-pass-1')).fileBytes),
          exported: (await vaultToJsonBlob(toPortableVault(record)).text()) === JSON.stringify({ ...vault, id }),
        });
      }
      return { raw, read };
    },
    readStoresRaw.toString(),
    made,
  );
  assert.deepEqual(
    out.raw.pieces.map(([key]) => key),
    [
      ['b-numbered', 0],
      ['c-keyed', 'key:0', 0],
      ['c-keyed', 'key:0', 1],
    ],
  );
  assert.deepEqual(
    out.raw.records.map((r) => r.ciphertext),
    ['string', 'undefined', 'key'],
  );
  assert.deepEqual(
    out.read,
    made.ids.map((id) => ({ id, text: true, opened: 'every form', exported: true })),
  );
});

test('a record stored whole, as the first version did, is read as it is until a change of its fields moves it apart', async () => {
  const out = await page.run(async (readRaw) => {
    const readRawNow = () => new Function(`return (${readRaw})`)()();
    const vault = await encryptVault(new File(['old form'], 'old.txt', { type: 'text/plain' }), 'old-pass-1');
    const whole = { ...vault, displayName: 'Old', savedAt: '2025-01-01T00:00:00.000Z' };
    const db = await openDB();
    await new Promise((resolve) => {
      const tx = db.transaction('vaults', 'readwrite');
      tx.objectStore('vaults').put(whole);
      tx.oncomplete = resolve;
    });
    vaultSummaries = null;
    const before = {
      get: JSON.stringify(await dbGet(vault.id)) === JSON.stringify(whole),
      record: Object.keys(await dbGetRecord(vault.id)).includes('ciphertext'),
      summaries: (await loadVaultSummaries()).map((v) => v.displayName),
      exported: (await vaultToJsonBlob(toPortableVault(await dbGet(vault.id))).text()) === JSON.stringify(vault),
      raw: await readRawNow(),
    };
    await dbUpdate(vault.id, { displayName: 'Renamed' });
    const moved = await dbGet(vault.id);
    const opened = new TextDecoder().decode((await decryptVault(moved, 'old-pass-1')).fileBytes);
    return {
      before,
      after: {
        raw: await readRawNow(),
        json: JSON.stringify(moved) === JSON.stringify({ ...whole, displayName: 'Renamed' }),
        opened,
      },
    };
  }, readStoresRaw.toString());
  assert.deepEqual(out.before.raw.pieces, []);
  assert.equal(out.before.raw.records[0].ciphertext, 'string');
  assert.deepEqual(
    [out.before.get, out.before.record, out.before.summaries, out.before.exported],
    [true, false, ['Old'], true],
  );
  assert.equal(out.after.raw.records[0].ciphertext, 'undefined');
  assert.equal(out.after.raw.pieces.length, 1);
  assert.deepEqual([out.after.json, out.after.opened], [true, 'old form']);
});

test('get of a missing id is null, put replaces a record whole, delete of a missing id succeeds', async () => {
  const result = await page.run(
    async (first, second) => {
      const missing = await dbGet('nope');
      await dbPut(first);
      await dbPut(second);
      const replaced = await dbGet(first.id);
      await dbDelete('never-stored');
      await dbDelete(first.id);
      return { missing, replaced, afterDelete: await dbGet(first.id) };
    },
    record('a', { displayName: 'Old', lastOpenedAt: '2026-01-02T00:00:00.000Z' }),
    { id: 'a', displayName: 'New' },
  );
  assert.deepEqual(result, { missing: null, replaced: { id: 'a', displayName: 'New' }, afterDelete: null });
});

test('getAll is empty on an empty store and gives records in ascending id order, whatever their times', async () => {
  const result = await page.run(
    async (records) => {
      const empty = await dbGetAll();
      for (const r of records) await dbPut(r);
      const ids = (await dbGetAll()).map((r) => r.id);
      await dbClear();
      return { empty, ids, cleared: await dbGetAll() };
    },
    [
      record('c', { createdAt: '2020-01-01T00:00:00.000Z' }),
      record('a', { createdAt: '2030-01-01T00:00:00.000Z' }),
      record('B', { createdAt: '2025-01-01T00:00:00.000Z' }),
      record('b'),
    ],
  );
  assert.deepEqual(result, { empty: [], ids: ['B', 'a', 'b', 'c'], cleared: [] });
});

test('the portable form drops the three local fields and keeps every other field in its order', async () => {
  const cases = [
    record('p1', {
      openCount: 2,
      lastOpenedAt: '2026-01-03T00:00:00.000Z',
      displayName: 'Shown',
      savedAt: '2026-01-02T00:00:00.000Z',
    }),
    { id: 'p2', extra: { nested: [1, 2] }, displayName: 'x', openCount: 0, savedAt: 'y', zeta: true },
  ];
  const out = await page.run(async (records) => {
    const results = [];
    for (const r of records) {
      await dbPut(r);
      const stored = await dbGet(r.id);
      const portable = toPortableVault(stored);
      results.push({ json: JSON.stringify(portable), storedAfter: JSON.stringify(stored), fresh: portable !== stored });
    }
    return results;
  }, cases);
  assert.equal(out[0].json, JSON.stringify(record('p1', { openCount: 2 })));
  assert.equal(out[1].json, '{"id":"p2","extra":{"nested":[1,2]},"openCount":0,"zeta":true}');
  assert.equal(out[0].storedAfter, JSON.stringify(cases[0]));
  assert.ok(out[0].fresh && out[1].fresh);
});

test('records of unexpected shapes are stored and read back as they were', async () => {
  const out = await page.run(async () => {
    const odd = JSON.parse('{"id":"odd","__proto__":{"polluted":1},"fileName":["a"],"size":"big","createdAt":42}');
    await dbPut(odd);
    await dbPut({ id: 7, nothing: null });
    const back = await dbGet('odd');
    return {
      back: JSON.stringify(back),
      ownProto: Object.prototype.hasOwnProperty.call(back, '__proto__'),
      portable: JSON.stringify(toPortableVault(back)),
      polluted: 'polluted' in {},
      ids: (await dbGetAll()).map((r) => r.id),
    };
  });
  assert.deepEqual(out, {
    back: '{"id":"odd","__proto__":{"polluted":1},"fileName":["a"],"size":"big","createdAt":42}',
    ownProto: true,
    portable: '{"id":"odd","__proto__":{"polluted":1},"fileName":["a"],"size":"big","createdAt":42}',
    polluted: false,
    ids: [7, 'odd'],
  });
});

test('a record without a valid id, or a missing id, is refused and leaves the store as it was', async () => {
  const out = await page.run(
    async (kept) => {
      await dbPut(kept);
      const failures = [];
      const attempts = [
        ['put without id', () => dbPut({ fileName: 'x' })],
        ['put with an object id', () => dbPut({ id: { a: 1 } })],
        ['put of null', () => dbPut(null)],
        ['put of a function value', () => dbPut({ id: 'k', fn: () => 1 })],
        ['get without id', () => dbGet(undefined)],
        ['delete with a boolean id', () => dbDelete(true)],
      ];
      for (const [name, run] of attempts) {
        try {
          await run();
          failures.push([name, 'resolved']);
        } catch (err) {
          failures.push([name, typeof err.message === 'string' && err.message.length > 0]);
        }
      }
      return { failures, kept: await dbGet('k'), count: (await dbGetAll()).length };
    },
    record('k', { displayName: 'Kept' }),
  );
  for (const [name, ok] of out.failures) assert.equal(ok, true, name);
  assert.deepEqual(out.kept, record('k', { displayName: 'Kept' }));
  assert.equal(out.count, 1);
});

test('a transaction that aborts without an error event still fails its operation', async () => {
  const out = await page.run(async () => {
    await dbPut({ id: 'kept', v: 1 });
    const realGet = IDBObjectStore.prototype.get;
    // The engine may abort at commit after every request succeeded; raise just that abort.
    IDBObjectStore.prototype.get = function (key) {
      const request = realGet.call(this, key);
      request.addEventListener('success', () => this.transaction.dispatchEvent(new Event('abort')));
      return request;
    };
    try {
      return await dbGet('kept').then(
        (value) => ({ resolved: value }),
        (err) => ({ name: err.name, message: err.message }),
      );
    } finally {
      IDBObjectStore.prototype.get = realGet;
    }
  });
  assert.deepEqual(out, { name: 'AbortError', message: 'The vault transaction was aborted.' });
});

test('a failed opening makes every later operation fail with the same error', async () => {
  // A newer version of the database on this origin makes the page's opening at version 1 fail.
  const prep = `<!DOCTYPE html><script>
    window.bumpDatabase = () => new Promise((resolve, reject) => {
      const r = indexedDB.open('DrevantoDB', 5);
      r.onsuccess = () => { r.result.close(); resolve(); };
      r.onerror = () => reject(r.error);
    });
    window.dropDatabase = () => new Promise((resolve) => { const r = indexedDB.deleteDatabase('DrevantoDB'); r.onsuccess = r.onerror = resolve; });
  </script>`;
  const other = await openPage({ pathAndQuery: '/prep.html', overrides: { '/prep.html': prep } });
  try {
    await other.run(() => window.bumpDatabase());
    await other.reload('/index.html');
    const out = await other.run(async () => {
      const errors = [];
      for (const op of [
        () => dbGetAll(),
        () => dbGet('a'),
        () => dbPut({ id: 'a' }),
        () => dbDelete('a'),
        () => dbClear(),
      ]) {
        errors.push(
          await op().then(
            () => null,
            (e) => e,
          ),
        );
      }
      return {
        name: errors[0] && errors[0].name,
        message: errors[0] && errors[0].message,
        allSame: errors.every((e) => e === errors[0]),
        stillFailed: await dbPromise.then(
          () => false,
          (e) => e === errors[0],
        ),
      };
    });
    assert.equal(out.name, 'VersionError');
    assert.ok(out.message.length > 0);
    assert.equal(out.allSame, true);
    assert.equal(out.stillFailed, true);
    await other.reload('/prep.html');
    await other.run(() => window.dropDatabase());
  } finally {
    await other.close();
  }
});

test('a stored vault whose ciphertext comes back in pieces opens by one WebCrypto call, and a changed piece opens none', async () => {
  const out = await page.run(async () => {
    const content = 'in pieces '.repeat(700);
    const vault = await encryptVault(new File([content], 'p.txt', { type: 'text/plain' }), 'piece-pass-1');
    // Bytes and text, as the store gives them back: a piece of each, 4 MiB at most.
    const asPieces = (text) =>
      VaultCiphertext.ofPieces([
        new TextEncoder().encode(text.slice(0, 4000)),
        text.slice(4000, 8000),
        text.slice(8000),
      ]);
    const changed = `${vault.ciphertext.slice(0, 5000)}${vault.ciphertext[5000] === 'A' ? 'B' : 'A'}${vault.ciphertext.slice(5001)}`;
    const real = crypto.subtle.decrypt;
    let calls = 0;
    crypto.subtle.decrypt = function (...args) {
      calls++;
      return real.apply(this, args);
    };
    try {
      const opened = await decryptVault({ ...vault, ciphertext: asPieces(vault.ciphertext) }, 'piece-pass-1');
      const openedCalls = calls;
      const wrong = await decryptVault({ ...vault, ciphertext: asPieces(changed) }, 'piece-pass-1').then(
        () => 'opened',
        (err) => err.message,
      );
      return {
        same: (await opened.blob.text()) === content,
        openedCalls,
        wrong,
        expected: t('open.errorWrongPassword'),
      };
    } finally {
      crypto.subtle.decrypt = real;
    }
  });
  const { expected, ...seen } = out;
  assert.deepEqual(seen, { same: true, openedCalls: 1, wrong: expected });
});

test('counting, renaming, the summaries and the share link never touch a ciphertext; an open or an export reads it once', async () => {
  await page.run(installEffectSpies);
  const out = await page.run(async () => {
    const content = 'counted '.repeat(2000);
    const vault = await encryptVault(new File([content], 'count.txt', { type: 'text/plain' }), 'count-pass-1');
    const vaultFile = vaultToJsonBlob(vault);
    await dbPut({ ...vault, displayName: 'Count', savedAt: new Date().toISOString() });
    // Every request on the ciphertexts store, and every record put with a ciphertext in it.
    const used = [];
    const methods = [
      'get',
      'getAll',
      'getAllKeys',
      'openCursor',
      'openKeyCursor',
      'count',
      'put',
      'add',
      'delete',
      'clear',
    ];
    const real = Object.fromEntries(methods.map((m) => [m, IDBObjectStore.prototype[m]]));
    for (const m of methods) {
      IDBObjectStore.prototype[m] = function (...args) {
        if (this.name === 'ciphertexts') used.push(m);
        if (this.name === 'vaults' && m === 'put' && args[0].ciphertext !== undefined)
          used.push('record put with its ciphertext');
        return real[m].apply(this, args);
      };
    }
    const step = async (work) => {
      used.length = 0;
      await work();
      return used.splice(0);
    };
    const confirmPassword = async () => {
      await window.testWaitFor(() => document.getElementById('modalPasswordInput'));
      document.getElementById('modalPasswordInput').value = 'count-pass-1';
      document.getElementById('modalConfirmBtn').click();
      await window.testWaitFor(() => !document.getElementById('modalOverlay'));
    };
    try {
      const steps = {
        summaries: await step(() => {
          vaultSummaries = null;
          return renderFileManager();
        }),
        rename: await step(async () => {
          fmRenameFlow(vault.id);
          await window.testWaitFor(() => document.getElementById('modalPromptInput'));
          document.getElementById('modalPromptInput').value = 'Counted';
          document.getElementById('modalConfirmBtn').click();
          await window.testWaitFor(() => vaultSummaries.some((summary) => summary.displayName === 'Counted'));
        }),
        shareLink: await step(async () => {
          history.replaceState(null, '', `?v=${encodeURIComponent(vault.id)}`);
          await resolveSharedLink();
          await window.testWaitFor(() => document.getElementById('modalPasswordInput'));
        }),
        cardOpen: await step(confirmPassword),
        export: await step(() => fmDownload(vault.id)),
        exportedFile: window.__lastDownloadBlob,
        viewOpen: await step(async () => {
          window.testPick('vaultInput', new File([vaultFile], 'count.txt.vault'));
          document.getElementById('unlockPassword').value = 'count-pass-1';
          document.getElementById('openSaveToFileManager').checked = true;
          await openVault();
        }),
      };
      history.replaceState(null, '', location.pathname);
      const { exportedFile, ...requests } = steps;
      const stored = await dbGet(vault.id);
      return {
        steps: requests,
        stored: {
          openCount: stored.openCount,
          displayName: stored.displayName,
          same: (await VaultCiphertext.of(stored.ciphertext).text()) === vault.ciphertext,
        },
        status: document.getElementById('openStatus').textContent,
        // The export followed the open from the card: the count it carries is 1.
        exported: (await exportedFile.text()) === JSON.stringify({ ...vault, openCount: 1 }),
      };
    } finally {
      Object.assign(IDBObjectStore.prototype, real);
    }
  });
  const oneRead = ['count', 'openCursor'];
  assert.deepEqual(out.steps, {
    summaries: [],
    rename: [],
    shareLink: [],
    cardOpen: oneRead,
    export: oneRead,
    viewOpen: oneRead,
  });
  assert.deepEqual(out.stored, { openCount: 2, displayName: 'Counted', same: true });
  assert.equal(out.status, 'Vault aperto correttamente.');
  assert.equal(out.exported, true);
});

// A page of the same origin without the page's script, which makes a database of the first
// version: one store of whole records, with its two indexes.
const FIRST_VERSION_PAGE = `<!DOCTYPE html><script>
  window.dropDatabase = () => new Promise((resolve) => { const r = indexedDB.deleteDatabase('DrevantoDB'); r.onsuccess = r.onerror = resolve; });
  window.makeFirstVersion = (records) => new Promise((resolve, reject) => {
    const r = indexedDB.open('DrevantoDB', 1);
    r.onupgradeneeded = () => {
      const store = r.result.createObjectStore('vaults', { keyPath: 'id' });
      store.createIndex('createdAt', 'createdAt', { unique: false });
      store.createIndex('fileName', 'fileName', { unique: false });
      for (const record of records) store.put(record);
    };
    r.onsuccess = () => { r.result.close(); resolve(); };
    r.onerror = () => reject(r.error);
  });
</script>`;

// Records as the first version kept them: a vault that opens, a large text, odd values.
async function firstVersionRecords(page) {
  return page.run(async () => {
    const vault = await encryptVault(new File(['kept before'], 'before.txt', { type: 'text/plain' }), 'before-pass');
    // In key order; the third is moved third.
    return [
      { id: 7, ciphertext: { odd: true }, fileName: 'seven' },
      {
        ...vault,
        id: 'a-vault',
        displayName: 'Before',
        savedAt: '2025-01-01T00:00:00.000Z',
        lastOpenedAt: '2025-01-02T00:00:00.000Z',
      },
      { id: 'big', format: 'drevanto-web', ciphertext: 'QUJD'.repeat(1 << 18), displayName: 'Big' },
      { id: 'x-bare', fileName: 'no ciphertext' },
    ];
  });
}

// What the page reads and exports of each record, and whether the vault still opens.
function readAsThePageDoes(ids) {
  return Promise.all(
    ids.map(async (id) => {
      const record = await dbGet(id);
      const ciphertext =
        record.ciphertext instanceof VaultCiphertext ? await record.ciphertext.text() : record.ciphertext;
      return {
        json: JSON.stringify({ ...record, ciphertext }),
        exported: await vaultToJsonBlob(toPortableVault(record)).text(),
        opens: record.salt ? new TextDecoder().decode((await decryptVault(record, 'before-pass')).fileBytes) : null,
      };
    }),
  );
}

const expectedReading = (records) =>
  records.map((r) => ({
    json: JSON.stringify(r),
    exported: JSON.stringify(
      Object.fromEntries(Object.entries(r).filter(([k]) => !['displayName', 'savedAt', 'lastOpenedAt'].includes(k))),
    ),
    opens: r.salt ? 'kept before' : null,
  }));

// Makes the database of the first version in a fresh page of its own, then loads the page.
// `overrides` may gain pages later: the server reads it at each request.
async function openOnFirstVersion(overrides = {}) {
  overrides['/first.html'] = FIRST_VERSION_PAGE;
  const fresh = await openPage({ overrides });
  const records = await firstVersionRecords(fresh);
  await fresh.reload('/first.html');
  await fresh.run(async (records) => {
    await window.dropDatabase();
    await window.makeFirstVersion(records);
  }, records);
  return { fresh, records };
}

test('a database of the first version is moved apart record by record at the first start, losing nothing', async () => {
  const { fresh, records } = await openOnFirstVersion();
  try {
    await fresh.reload('/index.html');
    const out = await fresh.run(
      async (readRaw, readSource, ids) => {
        await openDB();
        const ended = await earlierRecordsMoved;
        const raw = await new Function(`return (${readRaw})`)()();
        const reading = await new Function(`return (${readSource})`)()(ids);
        const db = await openDB();
        return { ended, version: db.version, raw, reading, cards: (await loadVaultSummaries()).map((s) => s.id) };
      },
      readStoresRaw.toString(),
      readAsThePageDoes.toString(),
      records.map((r) => r.id),
    );
    assert.equal(out.ended, true);
    assert.equal(out.version, 2);
    assert.deepEqual(out.raw.moves, []);
    assert.deepEqual(
      out.raw.records.map((r) => r.ciphertext),
      ['undefined', 'undefined', 'undefined', 'undefined'],
    );
    // One piece each, as the record held it: moving cuts nothing.
    assert.deepEqual(
      out.raw.pieces.map(([key, form]) => [key, form]),
      [
        [[7, 0], 'value'],
        [['a-vault', 0], 'text'],
        [['big', 0], 'text'],
      ],
    );
    assert.deepEqual(out.reading, expectedReading(records));
    assert.deepEqual(out.cards, [7, 'a-vault', 'big', 'x-bare']);
  } finally {
    await fresh.close();
  }
});

test('an upgrade stopped within a move goes on at the next start and loses nothing', async () => {
  // The page as served, with a script run before its own that lets two moves end and holds
  // the third open (a request after another) until the page goes away, as if the program
  // were killed: the engine then drops that move's writes.
  const holdThirdMove = `<script>
    window.testMovesDone = 0;
    window.testMoveHeld = false;
    const realTransaction = IDBDatabase.prototype.transaction;
    let moves = 0;
    IDBDatabase.prototype.transaction = function (names, mode) {
      const tx = realTransaction.call(this, names, mode);
      if (mode !== 'readwrite' || [].concat(names).length !== 3) return tx;
      moves += 1;
      if (moves < 3) {
        tx.addEventListener('complete', () => { window.testMovesDone += 1; });
        return tx;
      }
      let rounds = 0;
      const hold = () => {
        tx.objectStore('moves').count().onsuccess = () => {
          rounds += 1;
          if (rounds === 4) window.testMoveHeld = true;
          hold();
        };
      };
      hold();
      return tx;
    };
  </script>`;
  const overrides = {};
  const { fresh, records } = await openOnFirstVersion(overrides);
  try {
    const served = await (await fetch(`${fresh.base}/index.html`)).text();
    overrides['/stopped.html'] = served.replace('<head>', `<head>${holdThirdMove}`);
    await fresh.reload('/stopped.html');
    await eventuallyIn(fresh, () => window.testMoveHeld);
    assert.equal(await fresh.run(() => window.testMovesDone), 2);
    // The held page ends with its window (a page left by a navigation may stay cached, alive).
    const { driver } = fresh;
    const held = await driver.getWindowHandle();
    await driver.switchTo().newWindow('window');
    const next = await driver.getWindowHandle();
    await driver.switchTo().window(held);
    await driver.close();
    await driver.switchTo().window(next);
    await fresh.reload('/index.html');
    const out = await fresh.run(
      async (readRaw, readSource, ids) => {
        await openDB();
        const ended = await earlierRecordsMoved;
        return {
          ended,
          raw: await new Function(`return (${readRaw})`)()(),
          reading: await new Function(`return (${readSource})`)()(ids),
        };
      },
      readStoresRaw.toString(),
      readAsThePageDoes.toString(),
      records.map((r) => r.id),
    );
    assert.equal(out.ended, true);
    assert.deepEqual(out.raw.moves, []);
    assert.deepEqual(
      out.raw.records.map((r) => r.ciphertext),
      ['undefined', 'undefined', 'undefined', 'undefined'],
    );
    assert.equal(out.raw.pieces.length, 3);
    assert.deepEqual(out.reading, expectedReading(records));
  } finally {
    await fresh.close();
  }
});
