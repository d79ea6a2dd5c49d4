// AES-GCM in pieces (createGcmStream) against one-shot WebCrypto AES-GCM in
// WebKitGTK on 256 MB, leg by leg (AES-CTR, GHASH, total), the GHASH designs
// of bench/page/ghash-variants.c next to wasm/ghash.c, GHASH split across
// workers, and `openssl enc -aes-256-ctr` on the same bytes as the peer.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, root } from '../../tests/page/harness.mjs';

const MB = 1 << 20;
const SIZE = 256 * MB;
const PIECE = 16 * MB;
const RUNS = 3;
const WORKER_COUNTS = [2, 4, 8];
const WASM_FLAGS = ['--target=wasm32', '-O3', '-nostdlib', '-fno-builtin', '-Wl,--no-entry'];
const VARIANTS = [
  // [name, source, extra flags]
  ['4-bit tables (Shoup), 64-bit words', 'bench/page/ghash-variants.c', ['-DVARIANT=1']],
  ['8-bit tables (Shoup), 64-bit words', 'bench/page/ghash-variants.c', ['-DVARIANT=2']],
  ['per-position 8-bit tables, 64 KiB, 64-bit words (wasm/ghash.c)', 'wasm/ghash.c', []],
  ['per-position 8-bit tables, wasm SIMD', 'bench/page/ghash-variants.c', ['-DVARIANT=3', '-msimd128']],
  ['per-position tables for H and H^2, two blocks a step', 'bench/page/ghash-variants.c', ['-DVARIANT=4']],
  ['per-position 4-bit tables, 8 KiB, 64-bit words', 'bench/page/ghash-variants.c', ['-DVARIANT=5']],
];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-gcm-'));

function buildVariant(i, source, flags) {
  const out = path.join(tmp, `variant-${i}.wasm`);
  const run = spawnSync('clang', [...WASM_FLAGS, ...flags, '-o', out, path.join(root, source)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`building ${source} ${flags.join(' ')} failed: ${run.stderr}`);
  return fs.readFileSync(out);
}

function openssl(key, iv, input) {
  const args = [
    'enc',
    '-aes-256-ctr',
    '-K',
    key.toString('hex'),
    '-iv',
    Buffer.concat([iv, Buffer.from([0, 0, 0, 2])]).toString('hex'),
    '-in',
    input,
    '-out',
    path.join(tmp, 'openssl.out'),
  ];
  const t0 = process.hrtime.bigint();
  const run = spawnSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (run.status !== 0) throw new Error(`openssl failed: ${run.stderr}`);
  return seconds;
}

// Runs in the page: every figure of one round, in seconds.
async function pageRound(variantCount, workerCounts, size, pieceSize) {
  const { data, keyBytes, iv } = window.benchInput;
  const gcmKey = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const ctrKey = await crypto.subtle.importKey('raw', keyBytes, 'AES-CTR', false, ['encrypt', 'decrypt']);
  const pieces = (bytes) => {
    const list = [];
    for (let o = 0; o < bytes.length; o += pieceSize) list.push(bytes.subarray(o, o + pieceSize));
    return list;
  };
  const seconds = async (fn) => {
    const t0 = performance.now();
    const value = await fn();
    return { value, s: (performance.now() - t0) / 1000 };
  };
  const hex = (b) => Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('');
  const figures = {};

  const oneShot = await seconds(
    async () => new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, gcmKey, data)),
  );
  figures.oneShotEncrypt = oneShot.s;
  const sealed = oneShot.value;
  figures.oneShotDecrypt = (
    await seconds(() => crypto.subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, gcmKey, sealed))
  ).s;
  const ciphertext = sealed.subarray(0, size);
  const tag = hex(sealed.subarray(size));

  const runStream = async (input, decrypt) => {
    const stream = await createGcmStream(ctrKey, iv, { decrypt });
    let first = null;
    for (const piece of pieces(input)) {
      const out = await stream.update(piece);
      first ??= out.subarray(0, 16);
    }
    return { first: hex(first), tag: hex(await stream.finish()) };
  };
  const enc = await seconds(() => runStream(data, false));
  const dec = await seconds(() => runStream(ciphertext, true));
  if (enc.value.tag !== tag || dec.value.tag !== tag || enc.value.first !== hex(ciphertext.subarray(0, 16))) {
    throw new Error('the stream does not give one-shot AES-GCM');
  }
  figures.streamEncrypt = enc.s;
  figures.streamDecrypt = dec.s;

  // The legs alone: AES-CTR over the pieces, GHASH over the ciphertext.
  figures.ctr = (
    await seconds(async () => {
      let blocks = 2;
      for (const piece of pieces(data)) {
        const counter = new Uint8Array(16);
        counter.set(iv);
        new DataView(counter.buffer).setUint32(12, blocks);
        await crypto.subtle.encrypt({ name: 'AES-CTR', counter, length: 32 }, ctrKey, piece);
        blocks += piece.length / 16;
      }
    })
  ).s;
  const h = crypto.getRandomValues(new Uint8Array(16));
  // The first form of the encrypting stream: each piece hashed after its AES-CTR.
  figures.sequential = (
    await seconds(async () => {
      const ghash = await createGhash(h);
      let blocks = 2;
      for (const piece of pieces(data)) {
        const counter = new Uint8Array(16);
        counter.set(iv);
        new DataView(counter.buffer).setUint32(12, blocks);
        ghash.update(
          new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CTR', counter, length: 32 }, ctrKey, piece)),
        );
        blocks += piece.length / 16;
      }
      return ghash.digest();
    })
  ).s;
  figures.ghash = (
    await seconds(async () => {
      const ghash = await createGhash(h);
      for (const piece of pieces(ciphertext)) ghash.update(piece);
      return ghash.digest();
    })
  ).s;

  // Each design on the same bytes, copied into its memory 1 MiB at a time.
  const hashWith = (exports, bytes) => {
    const run = 1 << 20;
    const base = exports.ghash_heap_base();
    const missing = base + run - exports.memory.buffer.byteLength;
    if (missing > 0) exports.memory.grow(Math.ceil(missing / 65536));
    const memory = new Uint8Array(exports.memory.buffer);
    memory.set(h, base);
    exports.ghash_init(base);
    for (let o = 0; o < bytes.length; o += run) {
      const part = bytes.subarray(o, o + run);
      memory.set(part, base);
      exports.ghash_blocks(base, part.length);
    }
    exports.ghash_digest(base);
    return hex(memory.slice(base, base + 16));
  };
  figures.variants = [];
  const digests = new Set();
  for (let i = 0; i < variantCount; i++) {
    const module = await WebAssembly.compile(await (await fetch(`/bench/variant-${i}.wasm`)).arrayBuffer());
    const { exports } = await WebAssembly.instantiate(module);
    const r = await seconds(() => hashWith(exports, ciphertext));
    digests.add(r.value);
    figures.variants.push(r.s);
  }
  if (digests.size !== 1) throw new Error('the GHASH designs disagree');

  // GHASH split across workers: each hashes a share of the blocks from zero,
  // the results are added after multiplying by H^(blocks after the share).
  // The shares are copied to the workers, as the stream's pieces would be.
  const R = 0xe1n << 120n;
  const big = (b) => BigInt('0x' + hex(b));
  const multiply = (x, y) => {
    let z = 0n;
    for (let bit = 127; bit >= 0; bit--) {
      if ((x >> BigInt(bit)) & 1n) z ^= y;
      y = y & 1n ? (y >> 1n) ^ R : y >> 1n;
    }
    return z;
  };
  const power = (x, n) => {
    let result = 1n << 127n;
    for (; n > 0; n >>= 1, x = multiply(x, x)) if (n & 1) result = multiply(result, x);
    return result;
  };
  const module = await loadWasmModule(GHASH_MODULE_URL);
  const workerSource = `const hex = ${hex.toString()};
    onmessage = async ({ data: { module, h, bytes } }) => {
      const { exports } = await WebAssembly.instantiate(module);
      postMessage((${hashWith.toString()})(exports, bytes));
    };`;
  const workerUrl = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
  figures.workers = [];
  const single = big(
    await (async () => {
      const g = await createGhash(h);
      g.update(ciphertext);
      return g.digest();
    })(),
  );
  for (const count of workerCounts) {
    const workers = Array.from({ length: count }, () => new Worker(workerUrl));
    const share = Math.ceil(size / 16 / count) * 16;
    const r = await seconds(async () => {
      const results = await Promise.all(
        workers.map(
          (worker, i) =>
            new Promise((resolve) => {
              worker.onmessage = ({ data: digest }) => resolve(digest);
              worker.postMessage({ module, h, bytes: ciphertext.slice(i * share, (i + 1) * share) });
            }),
        ),
      );
      let y = 0n;
      results.forEach((digest, i) => {
        const after = Math.max(0, size - (i + 1) * share) / 16;
        y ^= multiply(BigInt('0x' + digest), power(big(h), after));
      });
      return y;
    });
    workers.forEach((w) => w.terminate());
    if (r.value !== single) throw new Error('the split GHASH disagrees');
    figures.workers.push(r.s);
  }
  return figures;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const key = crypto.randomBytes(32);
const iv = crypto.randomBytes(12);
const plain = crypto.randomBytes(SIZE);
const input = path.join(tmp, 'plain.bin');
fs.writeFileSync(input, plain);
const overrides = { '/bench/plain.bin': plain };
VARIANTS.forEach(([, source, flags], i) => (overrides[`/bench/variant-${i}.wasm`] = buildVariant(i, source, flags)));

const page = await openPage({ overrides });
const rounds = [];
const peer = [];
try {
  await page.driver.manage().setTimeouts({ script: 600000 });
  await page.run(
    async (keyHex, ivHex) => {
      const unhex = (t) => new Uint8Array(t.match(/../g).map((b) => parseInt(b, 16)));
      const data = new Uint8Array(await (await fetch('/bench/plain.bin')).arrayBuffer());
      window.benchInput = { data, keyBytes: unhex(keyHex), iv: unhex(ivHex) };
    },
    key.toString('hex'),
    iv.toString('hex'),
  );
  for (let i = 0; i < RUNS; i++) {
    rounds.push(await page.run(pageRound.toString(), VARIANTS.length, WORKER_COUNTS, SIZE, PIECE));
    peer.push(openssl(key, iv, input));
  }
} finally {
  await page.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}

const mbs = (s) => (SIZE / MB / s).toFixed(0);
const row = (name, pick) => {
  const values = rounds.map(pick);
  const s = median(values);
  return `| ${name} | ${s.toFixed(3)} | ${mbs(s)} | ${Math.min(...values).toFixed(3)}-${Math.max(...values).toFixed(3)} |`;
};
console.log(
  `\n256 MB, ${PIECE / MB} MiB pieces, ${RUNS} rounds (medians); load average ${os.loadavg()[0].toFixed(1)}\n`,
);
console.log('| figure | seconds | MB/s | range |');
console.log('|---|---|---|---|');
console.log(row('one-shot WebCrypto AES-GCM, encrypt', (r) => r.oneShotEncrypt));
console.log(row('one-shot WebCrypto AES-GCM, decrypt', (r) => r.oneShotDecrypt));
console.log(row('stream, encrypt (total)', (r) => r.streamEncrypt));
console.log(row('stream, decrypt (total)', (r) => r.streamDecrypt));
console.log(row('encrypt, each piece hashed after its AES-CTR (first version)', (r) => r.sequential));
console.log(row('stream leg: AES-CTR over the pieces', (r) => r.ctr));
console.log(row('stream leg: GHASH (createGhash)', (r) => r.ghash));
VARIANTS.forEach(([name], i) => console.log(row(`GHASH: ${name}`, (r) => r.variants[i])));
WORKER_COUNTS.forEach((count, i) =>
  console.log(row(`GHASH: wasm/ghash.c on ${count} workers, shares copied`, (r) => r.workers[i])),
);
const s = median(peer);
console.log(
  `| openssl enc -aes-256-ctr, same bytes | ${s.toFixed(3)} | ${mbs(s)} | ${Math.min(...peer).toFixed(3)}-${Math.max(...peer).toFixed(3)} |`,
);
