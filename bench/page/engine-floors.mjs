// What the engine itself costs on the vault road, without the page's own work: reading
// a picked file of 256 MiB in pieces, making Blobs of as many bytes as its Base64 (the
// create's .vault pieces) with and without those reads, AES-CTR from WebCrypto in calls
// of several sizes, one by one or at once, and one page-database write of 64 MiB as a
// string and as bytes. Each figure is the best and the worst of ROUNDS rounds in one page.
//
// Run: scripts/with-display node bench/page/engine-floors.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from '../../tests/page/harness.mjs';

const MiB = 1 << 20;
const SIZE = 256 * MiB;
const ROUNDS = 3;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-floors-'));
const input = path.join(tmp, 'input.bin');
fs.writeFileSync(input, crypto.randomBytes(SIZE));

// Runs in the page: the file is the one picked into #fileInput.
async function measureFloors(rounds) {
  const file = document.getElementById('fileInput').files[0];
  const SIZE_BYTES = file.size;
  const piece = 8 * 1048576;
  const base64Piece = new Uint8Array((piece / 3) * 4);
  const key = await crypto.subtle.generateKey({ name: 'AES-CTR', length: 256 }, false, ['encrypt']);
  const plain = new Uint8Array(piece);
  const ctr = (bytes) =>
    crypto.subtle.encrypt({ name: 'AES-CTR', counter: new Uint8Array(16), length: 32 }, key, bytes);
  // The vault road's read: the next piece already read while this one is used.
  const readPieces = async (usePiece) => {
    let next = file.slice(0, piece).arrayBuffer();
    for (let start = 0; start < file.size; start += piece) {
      const bytes = await next;
      next = start + piece < file.size ? file.slice(start + piece, start + 2 * piece).arrayBuffer() : null;
      await usePiece(bytes);
    }
  };
  const cases = {
    'read 256 MiB in 8 MiB pieces': () => readPieces(() => {}),
    'read 256 MiB in 32 MiB pieces': async () => {
      for (let start = 0; start < file.size; start += 4 * piece)
        await file.slice(start, start + 4 * piece).arrayBuffer();
    },
    'make 32 Blobs of 10.7 MiB (341 MiB), no reads': () => {
      const blobs = [];
      for (let start = 0; start < file.size; start += piece) blobs.push(new Blob([base64Piece]));
    },
    'read 256 MiB, a 10.7 MiB Blob made per piece': () => {
      const blobs = [];
      return readPieces(() => {
        blobs.push(new Blob([base64Piece]));
      });
    },
    'AES-CTR 256 MiB, 8 MiB calls one by one': async () => {
      for (let start = 0; start < SIZE_BYTES; start += piece) await ctr(plain);
    },
    'AES-CTR 256 MiB, 8 MiB pieces as 1 MiB calls at once': async () => {
      for (let start = 0; start < SIZE_BYTES; start += piece) {
        await Promise.all(Array.from({ length: 8 }, (_, k) => ctr(plain.subarray(k * 1048576, (k + 1) * 1048576))));
      }
    },
    'page database: one record with 64 MiB of text': () =>
      dbPut({ id: 'floor-text', ciphertext: 'A'.repeat(64 * 1048576) }),
    'page database: one record with 64 MiB of bytes': () =>
      dbPut({ id: 'floor-bytes', ciphertext: new ArrayBuffer(64 * 1048576) }),
  };
  const out = {};
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(cases)) {
      const started = performance.now();
      await run();
      (out[name] ??= []).push(performance.now() - started);
    }
  }
  try {
    await dbPut({ id: 'floor-blob', ciphertext: new Blob([base64Piece]) });
    out['page database: a record holding a Blob'] = 'stored';
  } catch (err) {
    out['page database: a record holding a Blob'] = `refused: ${err && err.message}`;
  }
  await dbClear();
  // As pairs: WebDriver need not keep an object's key order.
  return Object.entries(out);
}

const page = await openPage();
try {
  await page.pickFiles('fileInput', input);
  const results = await page.run(measureFloors, ROUNDS);
  console.log(`| figure | seconds, best - worst of ${ROUNDS} |`);
  console.log('|---|---|');
  for (const [name, value] of results) {
    const cell = Array.isArray(value)
      ? `${(Math.min(...value) / 1000).toFixed(2)} - ${(Math.max(...value) / 1000).toFixed(2)}`
      : value;
    console.log(`| ${name} | ${cell} |`);
  }
} finally {
  await page.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
