// How the page database takes one vault's ciphertext: the record holding it whole as text,
// as bytes, and apart from the record (a store of its own, one transaction for both) whole
// or in pieces of several sizes, as text or bytes. Each write is timed from the transaction's
// start to its completion, with the spread of the pieces' successes (whether a bar can follow
// them), then read back the way the page reads it; the write of the record alone (a counted
// open, a rename) beside a stored ciphertext. A database of its own, deleted after. Then the
// page's own store functions on its own database (measurePageStore).
// It runs in the real application, whose database lives on disk (its data home in the
// system's temporary folder); --minibrowser runs it in the page tests' browser instead,
// whose automation session keeps its database in memory.
//
// Run after a build: scripts/with-display node bench/page/store-writes.mjs [MiB] [--minibrowser]
// (MiB of Base64 text, default 341: the ciphertext of a 256 MiB file).
import fs from 'node:fs';
import os from 'node:os';
import { openPage } from '../../tests/page/harness.mjs';
import { startApp, tempDir } from '../../tests/e2e/app.mjs';

const MiB = 1 << 20;
const args = process.argv.slice(2);
const inMiniBrowser = args.includes('--minibrowser');
const CHARS = Number(args.find((a) => !a.startsWith('--')) || 341) * MiB;
const ROUNDS = 2;

async function measureWrites(chars, rounds) {
  const MiB = 1 << 20;
  const DB = 'StoreWriteBench';
  const open = () =>
    new Promise((resolve, reject) => {
      const request = indexedDB.open(DB, 1);
      request.onupgradeneeded = () => {
        request.result.createObjectStore('records', { keyPath: 'id' });
        request.result.createObjectStore('apart');
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  await new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(DB);
    r.onsuccess = r.onerror = resolve;
  });
  const db = await open();

  // Base64 bytes of random data, and the same as one 8-bit string.
  const bytes = new Uint8Array(chars);
  const raw = new Uint8Array((chars / 4) * 3);
  for (let i = 0; i < raw.length; i += 65536) crypto.getRandomValues(raw.subarray(i, i + 65536));
  bytes.set(new TextEncoder().encode(raw.toBase64()).subarray(0, chars));
  const text = new TextDecoder('latin1').decode(bytes);
  const fields = {
    version: 1,
    format: 'drevanto-web',
    keyLength: 256,
    fileName: 'big.bin',
    size: raw.length,
    openCount: 0,
  };

  // Runs `write(tx, onPieceDone)` in one read-write transaction on both stores.
  const timed = (write) =>
    new Promise((resolve, reject) => {
      const started = performance.now();
      const pieces = [];
      const tx = db.transaction(['records', 'apart'], 'readwrite');
      tx.oncomplete = () => resolve({ ms: performance.now() - started, pieces });
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error || new Error('aborted'));
      write(tx, () => pieces.push(performance.now() - started));
    });
  const readTimed = (read) =>
    new Promise((resolve, reject) => {
      const started = performance.now();
      let value;
      const tx = db.transaction(['records', 'apart'], 'readonly');
      tx.oncomplete = () => resolve({ ms: performance.now() - started, value });
      tx.onerror = () => reject(tx.error);
      read(tx, (v) => {
        value = v;
      });
    });
  const clear = () =>
    timed((tx) => {
      tx.objectStore('records').clear();
      tx.objectStore('apart').clear();
    });

  // Pieces are put one after another, each on the success of the one before, as a keep does.
  const putPieces = (tx, done, pieceChars, asBytes) => {
    tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: undefined });
    const store = tx.objectStore('apart');
    const count = Math.ceil(chars / pieceChars);
    const putNext = (n) => {
      const start = n * pieceChars;
      const end = Math.min(chars, start + pieceChars);
      const value = asBytes ? bytes.slice(start, end) : text.slice(start, end);
      store.put(value, ['v', n]).onsuccess = () => {
        done();
        if (n + 1 < count) putNext(n + 1);
      };
    };
    putNext(0);
  };
  const readPieces = (tx, got) => {
    tx.objectStore('apart').getAll(IDBKeyRange.bound(['v', 0], ['v', Infinity])).onsuccess = (e) =>
      got(e.target.result.length);
  };

  const variants = [
    [
      'record holding the text',
      (tx, done) => {
        tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: text }).onsuccess = done;
      },
      (tx, got) => {
        tx.objectStore('records').get('v').onsuccess = (e) => got(e.target.result.ciphertext.length);
      },
    ],
    [
      'record holding the bytes',
      (tx, done) => {
        tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: bytes }).onsuccess = done;
      },
      (tx, got) => {
        tx.objectStore('records').get('v').onsuccess = (e) => got(e.target.result.ciphertext.length);
      },
    ],
    [
      'apart, the text whole',
      (tx, done) => {
        tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: undefined });
        tx.objectStore('apart').put(text, 'v').onsuccess = done;
      },
      (tx, got) => {
        tx.objectStore('apart').get('v').onsuccess = (e) => got(e.target.result.length);
      },
    ],
    [
      'apart, the bytes whole',
      (tx, done) => {
        tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: undefined });
        tx.objectStore('apart').put(bytes, 'v').onsuccess = done;
      },
      (tx, got) => {
        tx.objectStore('apart').get('v').onsuccess = (e) => got(e.target.result.length);
      },
    ],
    ...[1, 4, 16, 64].flatMap((m) => [
      [`apart, text in ${m} MiB pieces`, (tx, done) => putPieces(tx, done, m * MiB, false), readPieces],
      [`apart, bytes in ${m} MiB pieces`, (tx, done) => putPieces(tx, done, m * MiB, true), readPieces],
    ]),
  ];
  const out = [];
  for (const [name, write, read] of variants) {
    const row = { name, writes: [], reads: [], firstPiece: [], count: 0 };
    for (let round = 0; round < rounds; round++) {
      await clear();
      const w = await timed(write);
      row.writes.push(w.ms);
      row.firstPiece.push(w.pieces[0]);
      row.count = w.pieces.length;
      row.lastPiece = w.pieces[w.pieces.length - 1];
      const r = await readTimed(read);
      row.reads.push(r.ms);
    }
    out.push(row);
  }
  // The record alone beside a stored ciphertext apart: a counted open's write.
  await clear();
  await timed((tx) => {
    tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: undefined });
    tx.objectStore('apart').put(text, 'v');
  });
  const recordOnly = [];
  for (let i = 0; i < 5; i++) {
    recordOnly.push(
      (
        await timed((tx) => {
          tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: undefined, openCount: i });
        })
      ).ms,
    );
  }
  // The same write when the record holds the ciphertext: the whole record again.
  await clear();
  await timed((tx) => {
    tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: text });
  });
  const wholeAgain = [];
  for (let i = 0; i < 2; i++) {
    wholeAgain.push(
      (
        await timed((tx) => {
          tx.objectStore('records').put({ ...fields, id: 'v', ciphertext: text, openCount: i });
        })
      ).ms,
    );
  }
  db.close();
  await new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(DB);
    r.onsuccess = r.onerror = resolve;
  });
  return { out, recordOnly, wholeAgain };
}

// The page's own store as the workflows use it: a keep of the ciphertext as the large create
// holds it (Base64 bytes in pieces of just over 10.7 MiB), then what a counted open, a rename
// and a card read (dbUpdate, dbGetRecord) cost beside it and beside a 1 KiB one, and the
// open's read of the whole vault (dbGet).
async function measurePageStore(chars, rounds) {
  const pieceChars = ((48 * 174763) / 3) * 4; // the pieces the page's own large create made
  const bytes = new Uint8Array(chars);
  const raw = new Uint8Array((chars / 4) * 3);
  for (let i = 0; i < raw.length; i += 65536) crypto.getRandomValues(raw.subarray(i, i + 65536));
  bytes.set(new TextEncoder().encode(raw.toBase64()).subarray(0, chars));
  const pieces = [];
  for (let i = 0; i < chars; i += pieceChars) pieces.push(bytes.slice(i, i + pieceChars));
  const fields = { version: 1, format: 'drevanto-web', keyLength: 256, fileName: 'big.bin', openCount: 0 };
  await dbClear();
  const timed = async (work) => {
    const started = performance.now();
    await work();
    return performance.now() - started;
  };
  const progress = [];
  const startedKeep = performance.now();
  const keep = await timed(() =>
    dbPut({ ...fields, id: 'large', ciphertext: VaultCiphertext.ofPieces(pieces) }, () =>
      progress.push(performance.now() - startedKeep),
    ),
  );
  await dbPut({ ...fields, id: 'small', ciphertext: 'A'.repeat(1024) });
  const out = { keep, lastPut: progress.at(-1), puts: progress.length };
  for (const id of ['small', 'large']) {
    const update = [];
    const record = [];
    for (let i = 0; i < 5; i++) {
      update.push(await timed(() => dbUpdate(id, { openCount: i + 1, lastOpenedAt: new Date().toISOString() })));
      record.push(await timed(() => dbGetRecord(id)));
    }
    out[id] = { update, record };
  }
  out.get = [];
  for (let i = 0; i < rounds; i++) out.get.push(await timed(() => dbGet('large')));
  await dbClear();
  return out;
}

const dataHome = inMiniBrowser ? null : tempDir('bench-store');
const page = inMiniBrowser ? await openPage() : await startApp({ dataHome });
await page.driver.manage().setTimeouts({ script: 3600000 });
try {
  const { out, recordOnly, wholeAgain } = await page.run(measureWrites, CHARS, ROUNDS);
  const s = (ms) => (ms / 1000).toFixed(2);
  const range = (values) => {
    const lo = Math.min(...values);
    const hi = Math.max(...values);
    return lo === hi ? s(lo) : `${s(lo)}-${s(hi)}`;
  };
  const mbs = (ms) => (CHARS / 1e6 / (ms / 1000)).toFixed(0);
  const where = inMiniBrowser ? 'MiniBrowser (database in memory)' : 'the application (database on disk)';
  console.log(
    `${CHARS / MiB} MiB of Base64 ciphertext, ${where}, ${ROUNDS} rounds, load average ${os.loadavg()[0].toFixed(1)}`,
  );
  console.log('| write | seconds | MB/s (best) | first / last piece done, s | read back, s |');
  console.log('|---|---|---|---|---|');
  for (const r of out) {
    const pieces = r.count > 1 ? `${s(Math.min(...r.firstPiece))} / ${s(r.lastPiece)} (${r.count} pieces)` : '';
    console.log(`| ${r.name} | ${range(r.writes)} | ${mbs(Math.min(...r.writes))} | ${pieces} | ${range(r.reads)} |`);
  }
  console.log(`| the record alone, ciphertext apart (5 writes) | ${range(recordOnly)} | | | |`);
  console.log(`| the record again, ciphertext inside (2 writes) | ${range(wholeAgain)} | | | |`);

  const own = await page.run(measurePageStore, CHARS, ROUNDS);
  const ms = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return `${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms (${sorted[0].toFixed(1)}-${sorted.at(-1).toFixed(1)})`;
  };
  console.log('');
  console.log("The page's store (its own functions, in the same page):");
  console.log('| step | time |');
  console.log('|---|---|');
  console.log(
    `| keep (dbPut) of the large ciphertext, ${own.puts} pieces | ${s(own.keep)} s, last piece put at ${s(own.lastPut)} s |`,
  );
  for (const id of ['small', 'large']) {
    const label = id === 'small' ? '1 KiB' : `${CHARS / MiB} MiB`;
    console.log(`| counted open (dbUpdate), beside ${label} of ciphertext | ${ms(own[id].update)} |`);
    console.log(`| the record alone (dbGetRecord), beside ${label} | ${ms(own[id].record)} |`);
  }
  console.log(`| the whole vault (dbGet), ${CHARS / MiB} MiB | ${range(own.get)} s |`);
} finally {
  await page.close();
  if (dataHome) fs.rmSync(dataHome, { recursive: true, force: true });
}
