// The page database in real IndexedDB (WebKitGTK): the five operations and the portable form.
import { test, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());
beforeEach(() => page.run(() => dbClear()));

const record = (id, extra = {}) => ({
  version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: 256, id,
  fileName: `${id}.txt`, mimeType: 'text/plain', size: 10, createdAt: '2026-01-01T00:00:00.000Z',
  expiresAt: null, maxOpens: 0, openCount: 0, salt: 's', iv: 'i', ciphertext: 'c', ...extra,
});

test('the database is created with its one store and two non-unique indexes', async () => {
  const schema = await page.run(async () => {
    const db = await openDB();
    const store = db.transaction('vaults').objectStore('vaults');
    const index = (name) => { const i = store.index(name); return [i.keyPath, i.unique, i.multiEntry]; };
    return {
      name: db.name, version: db.version, stores: [...db.objectStoreNames],
      keyPath: store.keyPath, autoIncrement: store.autoIncrement,
      indexes: [...store.indexNames], createdAt: index('createdAt'), fileName: index('fileName'),
      samePromise: openDB() === openDB() && dbPromise === openDB(),
    };
  });
  assert.deepEqual(schema, {
    name: 'DrevantoDB', version: 1, stores: ['vaults'], keyPath: 'id', autoIncrement: false,
    indexes: ['createdAt', 'fileName'], createdAt: ['createdAt', false, false],
    fileName: ['fileName', false, false], samePromise: true,
  });
});

test('get of a missing id is null, put replaces a record whole, delete of a missing id succeeds', async () => {
  const result = await page.run(async (first, second) => {
    const missing = await dbGet('nope');
    await dbPut(first);
    await dbPut(second);
    const replaced = await dbGet(first.id);
    await dbDelete('never-stored');
    await dbDelete(first.id);
    return { missing, replaced, afterDelete: await dbGet(first.id) };
  }, record('a', { displayName: 'Old', lastOpenedAt: '2026-01-02T00:00:00.000Z' }), { id: 'a', displayName: 'New' });
  assert.deepEqual(result, { missing: null, replaced: { id: 'a', displayName: 'New' }, afterDelete: null });
});

test('getAll is empty on an empty store and gives records in ascending id order, whatever their times', async () => {
  const result = await page.run(async (records) => {
    const empty = await dbGetAll();
    for (const r of records) await dbPut(r);
    const ids = (await dbGetAll()).map((r) => r.id);
    await dbClear();
    return { empty, ids, cleared: await dbGetAll() };
  }, [
    record('c', { createdAt: '2020-01-01T00:00:00.000Z' }),
    record('a', { createdAt: '2030-01-01T00:00:00.000Z' }),
    record('B', { createdAt: '2025-01-01T00:00:00.000Z' }),
    record('b'),
  ]);
  assert.deepEqual(result, { empty: [], ids: ['B', 'a', 'b', 'c'], cleared: [] });
});

test('the portable form drops the three local fields and keeps every other field in its order', async () => {
  const cases = [
    record('p1', { openCount: 2, lastOpenedAt: '2026-01-03T00:00:00.000Z', displayName: 'Shown', savedAt: '2026-01-02T00:00:00.000Z' }),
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
      back: JSON.stringify(back), ownProto: Object.prototype.hasOwnProperty.call(back, '__proto__'),
      portable: JSON.stringify(toPortableVault(back)), polluted: 'polluted' in {},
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
  const out = await page.run(async (kept) => {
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
      try { await run(); failures.push([name, 'resolved']); } catch (err) { failures.push([name, typeof err.message === 'string' && err.message.length > 0]); }
    }
    return { failures, kept: await dbGet('k'), count: (await dbGetAll()).length };
  }, record('k', { displayName: 'Kept' }));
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
      return await dbGet('kept').then((value) => ({ resolved: value }), (err) => ({ name: err.name, message: err.message }));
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
      for (const op of [() => dbGetAll(), () => dbGet('a'), () => dbPut({ id: 'a' }), () => dbDelete('a'), () => dbClear()]) {
        errors.push(await op().then(() => null, (e) => e));
      }
      return {
        name: errors[0] && errors[0].name,
        message: errors[0] && errors[0].message,
        allSame: errors.every((e) => e === errors[0]),
        stillFailed: await dbPromise.then(() => false, (e) => e === errors[0]),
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
