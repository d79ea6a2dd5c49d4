// Times the vault core in WebKitGTK and reads the web process's peak memory:
// creating a vault (encryptVault plus its .vault file as a Blob) and opening one
// (readVaultFile plus decryptVault), each from a real file on disk picked into the
// page, by one WebCrypto call. The peer is openssl with the
// same key derivation cost, a 256-bit AES and Base64 output, on the same files.
// Each case runs in a fresh browser, so one case's garbage does not count in the next.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from '../../tests/page/harness.mjs';
import { measureWebMemory } from '../web-memory.mjs';

const MB = 1 << 20;
const CREATE_CASES = [
  [1, 'one call'],
  [16, 'one call'],
  [64, 'one call'],
  [256, 'one call'],
];
const OPEN_CASES = [[256, 'one call']];
const PASSWORD = 'bench-password';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-'));

// Sets the road: every size through one call (a file the page picked takes it anyway).
function chooseRoad(page) {
  return page.run(() => {
    VAULT_ROAD.oneShotMaxBytes = Number.MAX_SAFE_INTEGER;
  });
}

async function benchCreate(input) {
  const page = await openPage();
  try {
    await page.driver.manage().setTimeouts({ script: 600000 });
    await chooseRoad(page);
    await page.pickFiles('fileInput', input);
    const {
      result: r,
      idle,
      peak,
    } = await measureWebMemory(() =>
      page.run(async (password) => {
        const file = document.getElementById('fileInput').files[0];
        const t0 = performance.now();
        const record = await encryptVault(file, password, {});
        const t1 = performance.now();
        window.benchVault = vaultToJsonBlob(record);
        const t2 = performance.now();
        return { encrypt: (t1 - t0) / 1000, file: (t2 - t1) / 1000, total: (t2 - t0) / 1000 };
      }, PASSWORD),
    );
    return { ...r, idle, peak };
  } finally {
    await page.close();
  }
}

// A vault made here with node's own cryptography, in the same format.
function writeVaultFile(input, file) {
  const plaintext = fs.readFileSync(input);
  const salt = crypto.randomBytes(16);
  const iv = crypto.randomBytes(12);
  const key = crypto.pbkdf2Sync(PASSWORD, salt, 250000, 32, 'sha256');
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  const ciphertext = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  const record = {
    version: 1,
    format: 'drevanto-web',
    algorithm: 'AES-GCM',
    keyLength: 256,
    id: crypto.randomUUID(),
    fileName: 'bench.bin',
    mimeType: 'application/octet-stream',
    size: plaintext.length,
    createdAt: new Date().toISOString(),
    expiresAt: null,
    maxOpens: 0,
    openCount: 0,
    salt: salt.toString('base64'),
    iv: iv.toString('base64'),
    ciphertext: ciphertext.toString('base64'),
  };
  fs.writeFileSync(file, JSON.stringify(record));
  return crypto.createHash('sha256').update(plaintext).digest('hex');
}

async function benchOpen(vaultFile, digest) {
  const page = await openPage();
  try {
    await page.driver.manage().setTimeouts({ script: 600000 });
    await chooseRoad(page);
    await page.pickFiles('vaultInput', vaultFile);
    const {
      result: r,
      idle,
      peak,
    } = await measureWebMemory(() =>
      page.run(async (password) => {
        const file = document.getElementById('vaultInput').files[0];
        const t0 = performance.now();
        const record = await readVaultFile(file);
        const t1 = performance.now();
        window.benchOpened = await decryptVault(record, password);
        const t2 = performance.now();
        return { parse: (t1 - t0) / 1000, decrypt: (t2 - t1) / 1000, total: (t2 - t0) / 1000 };
      }, PASSWORD),
    );
    const got = await page.run(async () => {
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', await window.benchOpened.blob.arrayBuffer()));
      return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
    });
    if (got !== digest) throw new Error('the opened vault does not hold the original bytes');
    return { ...r, idle, peak };
  } finally {
    await page.close();
  }
}

// openssl's wall time and peak memory, from /usr/bin/time.
function peer(args) {
  const run = spawnSync('/usr/bin/time', ['-f', '%e %M', 'openssl', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (run.status !== 0) throw new Error(`openssl failed: ${run.stderr}`);
  const [seconds, kb] = run.stderr.toString().trim().split('\n').pop().split(' ').map(Number);
  return { seconds, peak: kb * 1024 };
}

const OPENSSL_ENC = [
  'enc',
  '-aes-256-ctr',
  '-pbkdf2',
  '-iter',
  '250000',
  '-md',
  'sha256',
  '-a',
  '-pass',
  `pass:${PASSWORD}`,
];

const mb = (bytes) => (bytes / MB).toFixed(0);
const memory = (r, sizeMB) =>
  `${mb(r.idle)} -> ${mb(r.peak)} (+${mb(r.peak - r.idle)}, ${((r.peak - r.idle) / (sizeMB * MB)).toFixed(1)}x)`;
const inputOf = (sizeMB) => {
  const input = path.join(tmp, `plain-${sizeMB}.bin`);
  if (!fs.existsSync(input)) fs.writeFileSync(input, crypto.randomBytes(sizeMB * MB));
  return input;
};
const rows = [];
try {
  for (const [sizeMB, road] of CREATE_CASES) {
    const input = inputOf(sizeMB);
    const ours = await benchCreate(input);
    const theirs = peer([...OPENSSL_ENC, '-in', input, '-out', `${input}.b64`]);
    rows.push(
      `| create ${sizeMB} MB, ${road} | ${ours.total.toFixed(2)} (encrypt ${ours.encrypt.toFixed(2)}, file ${ours.file.toFixed(2)}) | ${memory(ours, sizeMB)} | ${theirs.seconds.toFixed(2)} | ${(ours.total / theirs.seconds).toFixed(1)} |`,
    );
    console.log(rows.at(-1));
  }
  for (const [sizeMB, road] of OPEN_CASES) {
    const input = inputOf(sizeMB);
    const vaultFile = path.join(tmp, `vault-${sizeMB}.vault`);
    const digest = writeVaultFile(input, vaultFile);
    const ours = await benchOpen(vaultFile, digest);
    const theirs = peer([...OPENSSL_ENC, '-d', '-in', `${input}.b64`, '-out', '/dev/null']);
    rows.push(
      `| open ${sizeMB} MB, ${road} | ${ours.total.toFixed(2)} (parse ${ours.parse.toFixed(2)}, decrypt ${ours.decrypt.toFixed(2)}) | ${memory(ours, sizeMB)} | ${theirs.seconds.toFixed(2)} | ${(ours.total / theirs.seconds).toFixed(1)} |`,
    );
    console.log(rows.at(-1));
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`\nload average ${os.loadavg()[0].toFixed(1)}`);
console.log('| case | page seconds | web process MB: idle -> peak (growth, x file size) | openssl seconds | ratio |');
console.log('|---|---|---|---|---|');
for (const row of rows) console.log(row);
