// The page database (IndexedDB) of kept vaults and the summaries the file manager draws.
//
// A vault's ciphertext lives apart from its record, so that counting an open, a rename and
// the file manager's reading never touch it. The records store keeps every other field in
// the record's own order, the key "ciphertext" left in its place; the ciphertexts store keeps
// the ciphertext in pieces of at most 4 MiB (bench/page/store-writes.mjs: such pieces write a
// large ciphertext about 1.5x faster than one value, and the bar can follow them).
// - A vault held whole is written with its pieces in one transaction (dbPut): the record holds
//   undefined in the ciphertext's place (no JSON value is undefined), its pieces are [id, n].
// - A large one's pieces are put as they come, each in a transaction of its own, so that the
//   page holds one at a time (dbPutPieces), under [id, key, n]: `key` is the hex text of 16
//   random bytes fresh for that keep. Its record, written last (dbPutNamingPieces), holds those
//   bytes in the ciphertext's place (no JSON value is bytes either). A keep that stops midway
//   leaves only pieces that no record names, and the next start removes them
//   (removeUnnamedPieces). The bytes go into keys as text: the engine's database on disk finds
//   no key that holds bytes within an array by a range, nor by the key a cursor gives back.
// The first version kept the ciphertext inside the record: such a record is read as it is
// until it is moved apart (moveEarlierRecords).
import { CIPHERTEXT_KEY, VaultCiphertext } from './vault-ciphertext.js';

const DB_NAME = 'DrevantoDB';
const DB_VERSION = 2;
const STORE_NAME = 'vaults';
const CIPHERTEXT_STORE_NAME = 'ciphertexts';
// The ids of records the first version stored whole, still to be moved apart.
const MOVES_STORE_NAME = 'moves';
const ALL_STORES = [STORE_NAME, CIPHERTEXT_STORE_NAME, MOVES_STORE_NAME];
// The longest piece of a ciphertext put in one request: Base64 characters, or its bytes.
const STORE_PIECE_LENGTH = 4 * 1048576;
// Random bytes that name the pieces a large keep puts before its record.
const PIECES_NAME_BYTES = 16;
// Fields the page adds to a stored vault; the portable form drops them.
export const LOCAL_VAULT_FIELDS = ['displayName', 'savedAt', 'lastOpenedAt'];
// The fields the file manager draws, sorts and searches: all it keeps of a stored vault.
const VAULT_SUMMARY_FIELDS = [
  'id',
  'displayName',
  'fileName',
  'size',
  'createdAt',
  'expiresAt',
  'maxOpens',
  'openCount',
  'keyLength',
];

// The one opening of the database for the life of the page; a failed one stays failed.
let dbPromise = null;
// The moving apart of earlier records that the opening started, which gives whether it
// ended; null before the opening.
export let earlierRecordsMoved = null;
// The summaries of every stored vault in the store's key order, the file manager's view of
// the store: read once by a cursor at the first drawing, then kept in step by each completed
// write of this page, so that later drawings read nothing from the store. null until read.
let vaultSummaries = null;
let vaultSummariesLoading = null;

// Creates what is missing. A database of the first version lists its records to be moved
// apart: the moves run after the opening, each in a transaction of its own, so that an
// upgrade stopped midway loses nothing and goes on at the next start.
function upgradeVaultDatabase(db, tx) {
  if (!db.objectStoreNames.contains(STORE_NAME)) {
    const store = db.createObjectStore(STORE_NAME, { keyPath: 'id' });
    store.createIndex('createdAt', 'createdAt', { unique: false });
    store.createIndex('fileName', 'fileName', { unique: false });
  }
  if (!db.objectStoreNames.contains(CIPHERTEXT_STORE_NAME)) db.createObjectStore(CIPHERTEXT_STORE_NAME);
  if (!db.objectStoreNames.contains(MOVES_STORE_NAME)) {
    const moves = db.createObjectStore(MOVES_STORE_NAME);
    tx.objectStore(STORE_NAME).getAllKeys().onsuccess = (event) => {
      for (const id of event.target.result) moves.put(id, id);
    };
  }
}

function openDB() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const request = indexedDB.open(DB_NAME, DB_VERSION);
      request.onupgradeneeded = () => upgradeVaultDatabase(request.result, request.transaction);
      request.onsuccess = () => {
        // Its transaction comes before any other of this page, so it sees no piece that a keep
        // of this page is putting; a failure leaves the pieces to the next start.
        removeUnnamedPieces(request.result).catch(() => {});
        resolve(request.result);
        earlierRecordsMoved = moveEarlierRecords().then(
          () => true,
          () => false,
        );
      };
      request.onerror = () => reject(request.error);
    });
  }
  return dbPromise;
}

// Runs `work(tx, settle, guarded)` in one transaction and settles when the transaction does,
// with the value last given to `settle`: a request error rejects with that error, an abort
// without one still rejects. `guarded(fn)` wraps a request's handler so that what it throws
// aborts the transaction and rejects, as does what `work` throws before any request exists
// (an invalid key, an uncloneable value).
async function runTransaction(storeNames, mode, work) {
  return runTransactionOn(await openDB(), storeNames, mode, work);
}

// The same on an open database, the transaction made at once.
function runTransactionOn(db, storeNames, mode, work) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(storeNames, mode);
    let result;
    let failure = null;
    const fail = (err) => {
      failure ??= err;
      try {
        tx.abort();
      } catch {
        // already ending
      }
      reject(err);
    };
    tx.oncomplete = () => resolve(result);
    tx.onerror = (event) => reject(failure ?? (event.target.error || tx.error));
    tx.onabort = () =>
      reject(failure ?? (tx.error || new DOMException('The vault transaction was aborted.', 'AbortError')));
    const guarded =
      (fn) =>
      (...args) => {
        try {
          fn(...args);
        } catch (err) {
          fail(err);
        }
      };
    guarded(work)(
      tx,
      (value) => {
        result = value;
      },
      guarded,
    );
  });
}

const hasOwn = (record, field) => Object.prototype.hasOwnProperty.call(record, field);

// The name of the pieces a large keep put before its record, in that record's ciphertext place.
const isPiecesName = (place) => place instanceof ArrayBuffer;

// The text of a name that the pieces' keys hold.
const piecesKeyOf = (name) => [...new Uint8Array(name)].map((byte) => byte.toString(16).padStart(2, '0')).join('');

// A stored record that still holds its ciphertext, as the first version stored it.
function holdsCiphertext(stored) {
  return (
    hasOwn(stored, CIPHERTEXT_KEY) && stored[CIPHERTEXT_KEY] !== undefined && !isPiecesName(stored[CIPHERTEXT_KEY])
  );
}

// The keys of the pieces a large keep puts under `key`: [id, key, n].
const keyedPieceKeys = (id, key) => IDBKeyRange.bound([id, key], [id, key, []]);

// The keys of the pieces a stored record names, or null when it names none (it has no
// ciphertext, or holds it).
function namedPieceKeys(stored) {
  if (!hasOwn(stored, CIPHERTEXT_KEY)) return null;
  const place = stored[CIPHERTEXT_KEY];
  if (isPiecesName(place)) return keyedPieceKeys(stored.id, piecesKeyOf(place));
  return place === undefined ? IDBKeyRange.bound([stored.id, -Infinity], [stored.id, Infinity]) : null;
}

// The record as the records store keeps it: its ciphertext's place kept, the value gone.
function recordApart(record) {
  return hasOwn(record, CIPHERTEXT_KEY) ? { ...record, [CIPHERTEXT_KEY]: undefined } : record;
}

// The keys of the pieces of every id that `query` (an id or a key range) takes: [id, n] with
// n a number lies between [id] and [id, []] (an array sorts after every number).
function pieceKeysOf(query) {
  if (!(query instanceof IDBKeyRange)) return IDBKeyRange.bound([query], [query, []]);
  const { lower, upper, lowerOpen, upperOpen } = query;
  const from = lower === undefined ? null : lowerOpen ? [lower, []] : [lower];
  const to = upper === undefined ? null : upperOpen ? [upper] : [upper, []];
  if (from && to) return IDBKeyRange.bound(from, to, lowerOpen, upperOpen);
  return from ? IDBKeyRange.lowerBound(from, lowerOpen) : IDBKeyRange.upperBound(to, upperOpen);
}

// What a record's ciphertext is stored from: none without one, one value for a value held
// whole, else the pieces of the VaultCiphertext.
async function ciphertextPieces(record) {
  if (record === null || typeof record !== 'object' || !hasOwn(record, CIPHERTEXT_KEY)) return [];
  const value = record[CIPHERTEXT_KEY];
  if (!(value instanceof VaultCiphertext)) return value === undefined ? [] : [value];
  const pieces = [];
  for await (const piece of value.piecesToStore()) pieces.push(piece);
  return pieces;
}

// The stored pieces as the record's ciphertext: none leaves undefined, one value that is no
// bytes is the value itself, more are a VaultCiphertext of them.
function ciphertextFromPieces(pieces) {
  if (pieces.length === 0) return undefined;
  if (pieces.length === 1 && !(pieces[0] instanceof Uint8Array)) return pieces[0];
  return VaultCiphertext.ofPieces(pieces);
}

// Texts and bytes go in pieces of at most STORE_PIECE_LENGTH, each cut only when it is put
// (a view would take its whole buffer into the store, so bytes are copied); other values whole.
function storeSegments(pieces) {
  return pieces.flatMap((piece) => {
    if (typeof piece !== 'string' && !(piece instanceof Uint8Array)) return [{ piece, start: 0, end: 1, whole: true }];
    const segments = [];
    for (let start = 0; start < piece.length; start += STORE_PIECE_LENGTH) {
      const end = Math.min(piece.length, start + STORE_PIECE_LENGTH);
      segments.push({ piece, start, end, whole: start === 0 && end === piece.length });
    }
    return segments;
  });
}

// Puts the pieces one after another, each once the one before has been taken, so that the
// bar can follow them and no more than one cut copy is held; onProgress hears the share put.
function putPieces(store, id, pieces, guarded, onProgress) {
  const segments = storeSegments(pieces);
  const total = segments.reduce((sum, { start, end }) => sum + end - start, 0);
  let put = 0;
  const putNext = (n) => {
    if (n === segments.length) return;
    const { piece, start, end, whole } = segments[n];
    store.put(whole ? piece : piece.slice(start, end), [id, n]).onsuccess = guarded(() => {
      put += end - start;
      onProgress(put / total);
      putNext(n + 1);
    });
  };
  putNext(0);
}

// Reads the pieces of a stored record one by one; `done` gets them all. onProgress hears the
// share read.
function readPieces(store, stored, guarded, onProgress, done) {
  const keys = namedPieceKeys(stored);
  const pieces = [];
  store.count(keys).onsuccess = guarded((event) => {
    const count = event.target.result;
    if (count === 0) {
      done(pieces);
      return;
    }
    store.openCursor(keys).onsuccess = guarded((cursorEvent) => {
      const cursor = cursorEvent.target.result;
      if (!cursor) {
        done(pieces);
        return;
      }
      pieces.push(cursor.value);
      onProgress(pieces.length / count);
      cursor.continue();
    });
  });
}

// A record the first version stored whole, moved apart within the caller's transaction.
function moveCiphertextApart(tx, stored) {
  tx.objectStore(CIPHERTEXT_STORE_NAME).put(stored[CIPHERTEXT_KEY], [stored.id, 0]);
  tx.objectStore(STORE_NAME).put(recordApart(stored));
}

// Moves each listed record apart in a transaction of its own, which also strikes it off the
// list: a record written since in the new form, or deleted, is only struck off. A move that
// fails ends the pass; the rest waits for the next start, and is read as it is meanwhile.
async function moveEarlierRecords() {
  const ids = await runTransaction(MOVES_STORE_NAME, 'readonly', (tx, settle, guarded) => {
    tx.objectStore(MOVES_STORE_NAME).getAllKeys().onsuccess = guarded((event) => settle(event.target.result));
  });
  for (const id of ids) {
    await runTransaction(ALL_STORES, 'readwrite', (tx, settle, guarded) => {
      tx.objectStore(STORE_NAME).get(id).onsuccess = guarded((event) => {
        const stored = event.target.result;
        if (stored !== undefined && holdsCiphertext(stored)) moveCiphertextApart(tx, stored);
        tx.objectStore(MOVES_STORE_NAME).delete(id);
      });
    });
  }
}

// Removes every piece that no record names: what a keep that stopped midway put (the window
// closed, the process killed, a failed write). One transaction over the keys alone, each
// record read once for the pieces under its id.
function removeUnnamedPieces(db) {
  return runTransactionOn(db, [STORE_NAME, CIPHERTEXT_STORE_NAME], 'readwrite', (tx, settle, guarded) => {
    const records = tx.objectStore(STORE_NAME);
    const ciphertexts = tx.objectStore(CIPHERTEXT_STORE_NAME);
    let group = null; // { id, named }: the id of the pieces last seen and the keys its record names
    const check = (cursor) => {
      if (!group.named?.includes(cursor.key)) ciphertexts.delete(cursor.key);
      cursor.continue();
    };
    ciphertexts.openKeyCursor().onsuccess = guarded((event) => {
      const cursor = event.target.result;
      if (!cursor) return;
      const [id] = cursor.key;
      if (group && indexedDB.cmp(group.id, id) === 0) {
        check(cursor);
        return;
      }
      records.get(id).onsuccess = guarded((got) => {
        const stored = got.target.result;
        group = { id, named: stored === undefined ? null : namedPieceKeys(stored) };
        check(cursor);
      });
    });
  });
}

// The summary fields of a record as the store keeps them: own fields only, detached from
// the caller's object by the same structured clone.
function summarizeVault(record) {
  const summary = {};
  for (const field of VAULT_SUMMARY_FIELDS) {
    if (Object.prototype.propertyIsEnumerable.call(record, field)) summary[field] = record[field];
  }
  return structuredClone(summary);
}

// Position of `id` among the summaries by the database's key order, found or where it goes.
function findVaultSummary(id) {
  let low = 0;
  let high = vaultSummaries.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    const order = indexedDB.cmp(vaultSummaries[mid].id, id);
    if (order === 0) return { index: mid, found: true };
    if (order < 0) low = mid + 1;
    else high = mid;
  }
  return { index: low, found: false };
}

// The summaries follow only writes that completed. A write that completes while the first
// reading is pending ran before it (the database orders the two), so the reading has it.
function putVaultSummary(summary) {
  if (!vaultSummaries) return;
  const { index, found } = findVaultSummary(summary.id);
  vaultSummaries.splice(index, found ? 1 : 0, summary);
}

function deleteVaultSummaries(query) {
  if (!vaultSummaries) return;
  if (query instanceof IDBKeyRange) {
    vaultSummaries = vaultSummaries.filter((summary) => !query.includes(summary.id));
    return;
  }
  const { index, found } = findVaultSummary(query);
  if (found) vaultSummaries.splice(index, 1);
}

// One pass of a cursor over the records, one at a time; no ciphertext is read (but of
// records not yet moved apart, which are dropped as it goes).
function readVaultSummaries() {
  const summaries = [];
  return runTransaction(STORE_NAME, 'readonly', (tx, settle, guarded) => {
    tx.objectStore(STORE_NAME).openCursor().onsuccess = guarded((event) => {
      const cursor = event.target.result;
      if (cursor) {
        summaries.push(summarizeVault(cursor.value));
        cursor.continue();
      }
      settle(summaries);
    });
  });
}

// The summaries, read on first use; a failed reading is tried again at the next use.
export function loadVaultSummaries() {
  if (vaultSummaries) return Promise.resolve(vaultSummaries);
  vaultSummariesLoading ??= readVaultSummaries()
    .then((summaries) => {
      vaultSummaries = summaries;
      return summaries;
    })
    .finally(() => {
      vaultSummariesLoading = null;
    });
  return vaultSummariesLoading;
}

// Puts `stored` in place of the record with its id within the caller's transaction, and
// removes the pieces that record named; `then` follows.
function replaceRecord(tx, stored, guarded, then) {
  const records = tx.objectStore(STORE_NAME);
  records.get(stored.id).onsuccess = guarded((event) => {
    const earlier = event.target.result;
    const named = earlier === undefined ? null : namedPieceKeys(earlier);
    if (named) tx.objectStore(CIPHERTEXT_STORE_NAME).delete(named);
    records.put(stored);
    then();
  });
}

// Stores the record whole, replacing one with the same id, its ciphertext in pieces in the
// same transaction: it is all stored, or nothing. A VaultCiphertext gives its pieces before
// the transaction starts. onProgress hears the share of the ciphertext put.
export async function dbPut(record, onProgress = () => {}) {
  const pieces = await ciphertextPieces(record);
  let summary;
  await runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readwrite', (tx, settle, guarded) => {
    replaceRecord(tx, recordApart(record), guarded, () => {
      summary = summarizeVault(record);
      putPieces(tx.objectStore(CIPHERTEXT_STORE_NAME), record.id, pieces, guarded, onProgress);
    });
  });
  putVaultSummary(summary);
}

// Removes the pieces that dbPutPieces put; a failure leaves them to the next start.
function dropPieces(id, { name }) {
  return runTransaction(CIPHERTEXT_STORE_NAME, 'readwrite', (tx) => {
    tx.objectStore(CIPHERTEXT_STORE_NAME).delete(keyedPieceKeys(id, piecesKeyOf(name)));
  }).catch(() => {});
}

// Puts the pieces of a large ciphertext of `length` characters as they come from `pieces` (an
// async iterable of texts or bytes), each in a transaction of its own once the one before
// has ended, under keys that no record names yet. Gives what dbPutNamingPieces stores the
// record with. onProgress hears the share put. A failure removes what was put.
export async function dbPutPieces(id, pieces, length, onProgress = () => {}) {
  const written = { name: crypto.getRandomValues(new Uint8Array(PIECES_NAME_BYTES)).buffer, count: 0 };
  const key = piecesKeyOf(written.name);
  let put = 0;
  try {
    for await (const piece of pieces) {
      for (const { start, end, whole } of storeSegments([piece])) {
        await runTransaction(CIPHERTEXT_STORE_NAME, 'readwrite', (tx) => {
          tx.objectStore(CIPHERTEXT_STORE_NAME).put(whole ? piece : piece.slice(start, end), [id, key, written.count]);
        });
        written.count += 1;
        put += end - start;
        onProgress(length > 0 ? put / length : 1);
      }
    }
  } catch (err) {
    await dropPieces(id, written);
    throw err;
  }
  return written;
}

// Stores the record of a ciphertext that dbPutPieces put, in one transaction: the record names
// those pieces, replaces a stored record with the same id and removes the pieces that one
// named. Refused when one of its pieces has gone since (a clear, or a delete of its id,
// came between), and then the rest go too: no record names a piece that is not there.
export async function dbPutNamingPieces(record, written) {
  let summary;
  try {
    await runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readwrite', (tx, settle, guarded) => {
      const pieces = keyedPieceKeys(record.id, piecesKeyOf(written.name));
      tx.objectStore(CIPHERTEXT_STORE_NAME).count(pieces).onsuccess = guarded((event) => {
        if (event.target.result !== written.count)
          throw new Error('pieces of the vault went before its record was stored');
        replaceRecord(tx, { ...record, [CIPHERTEXT_KEY]: written.name }, guarded, () => {
          summary = summarizeVault(record);
        });
      });
    });
  } catch (err) {
    await dropPieces(record.id, written);
    throw err;
  }
  putVaultSummary(summary);
}

// Changes fields of a stored record without reading or writing its ciphertext: the record
// as stored when the write runs, with `changes` applied (a new field goes last). A record
// that is no longer stored stays so. Gives whether it was stored.
export async function dbUpdate(id, changes) {
  const summary = await runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readwrite', (tx, settle, guarded) => {
    const records = tx.objectStore(STORE_NAME);
    records.get(id).onsuccess = guarded((event) => {
      const stored = event.target.result;
      if (stored === undefined) return;
      const moved = holdsCiphertext(stored);
      if (moved) moveCiphertextApart(tx, stored);
      const updated = { ...(moved ? recordApart(stored) : stored), ...changes };
      records.put(updated);
      settle(summarizeVault(updated));
    });
  });
  if (summary) putVaultSummary(summary);
  return Boolean(summary);
}

// The stored record whole, its ciphertext read in the same transaction (in pieces, which
// onProgress follows), or null.
export function dbGet(id, onProgress = () => {}) {
  return runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readonly', (tx, settle, guarded) => {
    tx.objectStore(STORE_NAME).get(id).onsuccess = guarded((event) => {
      const record = event.target.result;
      if (record === undefined) {
        settle(null);
      } else if (!namedPieceKeys(record)) {
        settle(record);
      } else {
        readPieces(tx.objectStore(CIPHERTEXT_STORE_NAME), record, guarded, onProgress, (pieces) => {
          record[CIPHERTEXT_KEY] = ciphertextFromPieces(pieces);
          settle(record);
        });
      }
    });
  });
}

// The stored ciphertext of `id` one piece after another (Base64 texts or bytes, in order), each
// read in a transaction of its own, so that a reader can hand a piece on before it reads the
// next: nothing for a record that is not stored or has no ciphertext, its one value for a
// record that holds it. A piece gone meanwhile (the record deleted or replaced) is an error.
export async function* dbReadPieces(id) {
  const found = await runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readonly', (tx, settle, guarded) => {
    tx.objectStore(STORE_NAME).get(id).onsuccess = guarded((event) => {
      const stored = event.target.result;
      const keys = stored === undefined ? null : namedPieceKeys(stored);
      if (!keys) {
        settle({ held: stored !== undefined && holdsCiphertext(stored) ? [stored[CIPHERTEXT_KEY]] : [] });
        return;
      }
      const place = stored[CIPHERTEXT_KEY];
      const keyOf = (n) => (isPiecesName(place) ? [id, piecesKeyOf(place), n] : [id, n]);
      tx.objectStore(CIPHERTEXT_STORE_NAME).count(keys).onsuccess = guarded((counted) => {
        settle({ keyOf, count: counted.target.result });
      });
    });
  });
  if (found.held) {
    yield* found.held;
    return;
  }
  for (let n = 0; n < found.count; n++) {
    const piece = await runTransaction(CIPHERTEXT_STORE_NAME, 'readonly', (tx, settle, guarded) => {
      tx.objectStore(CIPHERTEXT_STORE_NAME).get(found.keyOf(n)).onsuccess = guarded((event) =>
        settle(event.target.result),
      );
    });
    if (piece === undefined) throw new Error('a piece of the vault has gone');
    yield piece;
  }
}

// The stored record without its ciphertext, or null: what the file manager's actions and
// the share links read before they need the ciphertext, if ever.
export function dbGetRecord(id) {
  return runTransaction(STORE_NAME, 'readonly', (tx, settle, guarded) => {
    tx.objectStore(STORE_NAME).get(id).onsuccess = guarded((event) => {
      const record = event.target.result;
      if (record !== undefined) delete record[CIPHERTEXT_KEY];
      settle(record === undefined ? null : record);
    });
  });
}

// Every stored record whole, in key order.
export function dbGetAll() {
  return runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readonly', (tx, settle, guarded) => {
    tx.objectStore(STORE_NAME).getAll().onsuccess = guarded((event) => {
      const records = event.target.result;
      settle(records);
      const ciphertexts = tx.objectStore(CIPHERTEXT_STORE_NAME);
      for (const record of records) {
        if (!namedPieceKeys(record)) continue;
        readPieces(
          ciphertexts,
          record,
          guarded,
          () => {},
          (pieces) => {
            record[CIPHERTEXT_KEY] = ciphertextFromPieces(pieces);
          },
        );
      }
    });
  });
}

export async function dbDelete(id) {
  await runTransaction([STORE_NAME, CIPHERTEXT_STORE_NAME], 'readwrite', (tx) => {
    tx.objectStore(STORE_NAME).delete(id);
    tx.objectStore(CIPHERTEXT_STORE_NAME).delete(pieceKeysOf(id));
  });
  deleteVaultSummaries(id);
}

export async function dbClear() {
  await runTransaction(ALL_STORES, 'readwrite', (tx) => {
    for (const name of ALL_STORES) tx.objectStore(name).clear();
  });
  if (vaultSummaries) vaultSummaries = [];
}
