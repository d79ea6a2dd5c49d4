// Times the vault core in WebKitGTK and reads the web process's peak memory:
// creating a vault (encryptVault plus its .vault file as a Blob) from 1, 64 and
// 256 MB, and opening a 256 MB vault. The peer is openssl with the same key
// derivation cost, a 256-bit AES and Base64 output, on files of the same sizes.
// Each case runs in a fresh browser, so one case's garbage does not count in the next.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from '../../tests/page/harness.mjs';
import { measureWebMemory } from './web-memory.mjs';

const MB = 1 << 20;
const CREATE_SIZES_MB = [1, 64, 256];
const OPEN_SIZE_MB = 256;
const PASSWORD = 'bench-password';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-'));

// Fills a File of `size` random bytes in the page, a megabyte at a time.
async function makePageFile(page, size) {
  await page.run((size, MB) => {
    let blob = new Blob([]);
    for (let offset = 0; offset < size; offset += MB) {
      const chunk = new Uint8Array(Math.min(MB, size - offset));
      for (let i = 0; i < chunk.length; i += 65536) crypto.getRandomValues(chunk.subarray(i, i + 65536));
      blob = new Blob([blob, chunk]);
    }
    window.benchFile = new File([blob], 'bench.bin', { type: 'application/octet-stream' });
  }, size, MB);
}

async function benchCreate(sizeMB) {
  const page = await openPage();
  try {
    await makePageFile(page, sizeMB * MB);
    const { result: r, idle, peak } = await measureWebMemory(() => page.run(async (password) => {
      const t0 = performance.now();
      const record = await encryptVault(window.benchFile, password, {});
      const t1 = performance.now();
      window.benchVault = vaultToJsonBlob(record);
      const t2 = performance.now();
      return { encrypt: (t1 - t0) / 1000, file: (t2 - t1) / 1000, total: (t2 - t0) / 1000, vaultBytes: window.benchVault.size };
    }, PASSWORD));
    return { ...r, idle, peak };
  } finally {
    await page.close();
  }
}

// A vault made here with node's own cryptography, in the same format, served to the page.
function makeVaultFile(size) {
  const plaintext = crypto.randomBytes(size);
  const salt = crypto.randomBytes(16);
  const iv = crypto.randomBytes(12);
  const key = crypto.pbkdf2Sync(PASSWORD, salt, 250000, 32, 'sha256');
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  const ciphertext = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  const record = {
    version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: 256, id: crypto.randomUUID(),
    fileName: 'bench.bin', mimeType: 'application/octet-stream', size, createdAt: new Date().toISOString(),
    expiresAt: null, maxOpens: 0, openCount: 0,
    salt: salt.toString('base64'), iv: iv.toString('base64'), ciphertext: ciphertext.toString('base64'),
  };
  return { body: Buffer.from(JSON.stringify(record)), digest: crypto.createHash('sha256').update(plaintext).digest('hex') };
}

async function benchOpen(sizeMB) {
  const vault = makeVaultFile(sizeMB * MB);
  const page = await openPage({ overrides: { '/bench.vault': vault.body } });
  try {
    await page.run(async () => {
      window.benchVault = await (await fetch('/bench.vault')).blob();
    });
    const { result: r, idle, peak } = await measureWebMemory(() => page.run(async (password) => {
      const t0 = performance.now();
      const record = JSON.parse(await window.benchVault.text());
      const t1 = performance.now();
      window.benchOpened = await decryptVault(record, password);
      const t2 = performance.now();
      return { parse: (t1 - t0) / 1000, decrypt: (t2 - t1) / 1000, total: (t2 - t0) / 1000 };
    }, PASSWORD));
    const digest = await page.run(async () => {
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', window.benchOpened.fileBytes));
      return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
    });
    if (digest !== vault.digest) throw new Error('the opened vault does not hold the original bytes');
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

const OPENSSL_ENC = ['enc', '-aes-256-ctr', '-pbkdf2', '-iter', '250000', '-md', 'sha256', '-a', '-pass', `pass:${PASSWORD}`];

const mb = (bytes) => (bytes / MB).toFixed(0);
const rows = [];
try {
  for (const sizeMB of CREATE_SIZES_MB) {
    const input = path.join(tmp, `plain-${sizeMB}.bin`);
    fs.writeFileSync(input, crypto.randomBytes(sizeMB * MB));
    const ours = await benchCreate(sizeMB);
    const theirs = peer([...OPENSSL_ENC, '-in', input, '-out', `${input}.b64`]);
    rows.push(`| create ${sizeMB} MB | ${ours.total.toFixed(2)} (encrypt ${ours.encrypt.toFixed(2)}, file ${ours.file.toFixed(2)}) | ${mb(ours.idle)} -> ${mb(ours.peak)} (+${mb(ours.peak - ours.idle)}, ${((ours.peak - ours.idle) / (sizeMB * MB)).toFixed(1)}x) | ${theirs.seconds.toFixed(2)} | ${mb(theirs.peak)} |`);
    console.log(rows.at(-1));
  }
  const ours = await benchOpen(OPEN_SIZE_MB);
  const theirs = peer([...OPENSSL_ENC, '-d', '-in', path.join(tmp, `plain-${OPEN_SIZE_MB}.bin.b64`), '-out', '/dev/null']);
  rows.push(`| open ${OPEN_SIZE_MB} MB | ${ours.total.toFixed(2)} (parse ${ours.parse.toFixed(2)}, decrypt ${ours.decrypt.toFixed(2)}) | ${mb(ours.idle)} -> ${mb(ours.peak)} (+${mb(ours.peak - ours.idle)}, ${((ours.peak - ours.idle) / (OPEN_SIZE_MB * MB)).toFixed(1)}x) | ${theirs.seconds.toFixed(2)} | ${mb(theirs.peak)} |`);
  console.log(rows.at(-1));
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log('\n| case | page seconds | web process MB: idle -> peak (growth, x file size) | openssl seconds | openssl peak MB |');
console.log('|---|---|---|---|---|');
for (const row of rows) console.log(row);
