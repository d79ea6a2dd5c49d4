// The page database (IndexedDB) of kept vaults and the summaries the file manager draws.
const DB_NAME = 'DrevantoDB';
const DB_VERSION = 1;
const STORE_NAME = 'vaults';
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
// The summaries of every stored vault in the store's key order, the file manager's view of
// the store: read once by a cursor at the first drawing, then kept in step by each completed
// write of this page, so that later drawings read nothing from the store. null until read.
let vaultSummaries = null;
let vaultSummariesLoading = null;

function openDB() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const request = indexedDB.open(DB_NAME, DB_VERSION);
      request.onupgradeneeded = () => {
        const db = request.result;
        if (db.objectStoreNames.contains(STORE_NAME)) return;
        const store = db.createObjectStore(STORE_NAME, { keyPath: 'id' });
        store.createIndex('createdAt', 'createdAt', { unique: false });
        store.createIndex('fileName', 'fileName', { unique: false });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  return dbPromise;
}

// Runs one request in a transaction of its own and settles when the transaction does:
// a request error rejects with that error, an abort without one still rejects. The result
// is what `onSuccess` makes of the request at its last success (a cursor succeeds per record).
async function runVaultTransaction(mode, makeRequest, onSuccess = (request) => request.result) {
  const db = await openDB();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE_NAME, mode);
    let result;
    tx.oncomplete = () => resolve(result);
    tx.onerror = (event) => reject(event.target.error || tx.error);
    tx.onabort = () => reject(tx.error || new DOMException('The vault transaction was aborted.', 'AbortError'));
    try {
      const request = makeRequest(tx.objectStore(STORE_NAME));
      request.onsuccess = () => {
        result = onSuccess(request);
      };
    } catch (err) {
      // An invalid key or an uncloneable value throws before any request exists.
      tx.abort();
      reject(err);
    }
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

// One pass of a cursor, one record at a time; the ciphertexts are dropped as it goes.
function readVaultSummaries() {
  const summaries = [];
  return runVaultTransaction(
    'readonly',
    (store) => store.openCursor(),
    (request) => {
      const cursor = request.result;
      if (cursor) {
        summaries.push(summarizeVault(cursor.value));
        cursor.continue();
      }
      return summaries;
    },
  );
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

export async function dbPut(record) {
  let summary;
  await runVaultTransaction('readwrite', (store) => {
    const request = store.put(record);
    summary = summarizeVault(record);
    return request;
  });
  putVaultSummary(summary);
}

export async function dbGet(id) {
  const record = await runVaultTransaction('readonly', (store) => store.get(id));
  return record === undefined ? null : record;
}

export function dbGetAll() {
  return runVaultTransaction('readonly', (store) => store.getAll());
}

export async function dbDelete(id) {
  await runVaultTransaction('readwrite', (store) => store.delete(id));
  deleteVaultSummaries(id);
}

export async function dbClear() {
  await runVaultTransaction('readwrite', (store) => store.clear());
  if (vaultSummaries) vaultSummaries = [];
}
