// Create and open a 64 MB file through the page's create and open views, next to the
// vault core's own work on the same file: seconds and the web process's peak memory.
// Run under a display: scripts/with-display node bench/page/workflows.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { openPage } from '../../tests/page/harness.mjs';

const SIZE = 64 * 1024 * 1024;
const PASSWORD = 'bench-password-1';

function webProcessIds() {
  return fs
    .readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .filter((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProc');
      } catch {
        return false;
      }
    });
}

function statusField(pid, field) {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(field));
  return line ? Number(line.split(/\s+/)[1]) * 1024 : 0;
}

// The peak resident size can be reset per process (clear_refs 5), so each step gets its own peak.
function resetPeaks(pids) {
  for (const pid of pids) fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}
function peakBytes(pids) {
  return Math.max(...pids.map((pid) => statusField(pid, 'VmHWM')));
}

function residentBytes(pids) {
  return Math.max(...pids.map((pid) => statusField(pid, 'VmRSS')));
}

async function measure(label, pids, step) {
  resetPeaks(pids);
  const startMB = residentBytes(pids) / 1048576;
  const seconds = await step();
  console.error(`${label}: ${seconds.toFixed(2)} s`);
  return { label, seconds, startMB, peakMB: peakBytes(pids) / 1048576 };
}

const before = new Set(webProcessIds());
const page = await openPage();
await page.driver.manage().setTimeouts({ script: 600000 });
const pids = webProcessIds().filter((pid) => !before.has(pid));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-bench-'));
const input = path.join(dir, 'big.bin');
fs.writeFileSync(input, crypto.randomBytes(SIZE));

try {
  // A save road that keeps only sizes, so the bench holds no extra copies.
  await page.run(() => {
    window.alert = () => {};
    window.drevantoHost = {
      core: {
        invoke: async (command, payload) => (command === 'plugin:dialog|save' ? '/tmp/bench-out' : payload.byteLength),
      },
    };
    window.benchIdle = (id) =>
      new Promise((resolve) => {
        const poll = () => {
          const btn = document.getElementById(id);
          if (!btn.disabled && !btn.querySelector('.win-btn__spinner')) resolve();
          else setTimeout(poll, 10);
        };
        poll();
      });
  });
  await page.driver.findElement(By.id('fileInput')).sendKeys(input);
  await page.run((pw) => {
    document.getElementById('password').value = pw;
    document.getElementById('confirmPassword').value = pw;
  }, PASSWORD);

  const rows = [];
  // The vault core's own work, as its benchmark counts it: encryptVault plus the .vault Blob;
  // blob.text() + JSON.parse + decryptVault.
  rows.push(
    await measure('vault core: create (encryptVault + vaultToJsonBlob)', pids, () =>
      page.run(async (pw) => {
        const t0 = performance.now();
        const record = await encryptVault(document.getElementById('fileInput').files[0], pw, {
          expiresAt: null,
          maxOpens: 0,
          keyLength: 256,
        });
        window.benchBlob = vaultToJsonBlob(record);
        return (performance.now() - t0) / 1000;
      }, PASSWORD),
    ),
  );
  rows.push(
    await measure('vault core: open (text + JSON.parse + decryptVault)', pids, () =>
      page.run(async (pw) => {
        const t0 = performance.now();
        await decryptVault(JSON.parse(await window.benchBlob.text()), pw);
        const seconds = (performance.now() - t0) / 1000;
        window.benchBlob = null;
        return seconds;
      }, PASSWORD),
    ),
  );
  // First with both keep boxes cleared (no database work but the open's lookup), then ticked.
  for (const keep of [false, true]) {
    const tag = keep ? 'kept' : 'keep box cleared';
    rows.push(
      await measure(`create view: click to done (${tag})`, pids, () =>
        page.run(async (keep) => {
          document.getElementById('saveToFileManager').checked = keep;
          const t0 = performance.now();
          document.getElementById('createVaultBtn').click();
          await window.benchIdle('createVaultBtn');
          return (performance.now() - t0) / 1000;
        }, keep),
      ),
    );
    rows.push(
      await measure(`open view: click to done (${keep ? 'stored copy counted' : tag})`, pids, () =>
        page.run(
          async (pw, keep) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File([currentVaultBlob], 'big.bin.vault'));
            document.getElementById('vaultInput').files = transfer.files;
            document.getElementById('unlockPassword').value = pw;
            document.getElementById('openSaveToFileManager').checked = keep;
            const t0 = performance.now();
            document.getElementById('openVaultBtn').click();
            await window.benchIdle('openVaultBtn');
            return (performance.now() - t0) / 1000;
          },
          PASSWORD,
          keep,
        ),
      ),
    );
  }
  const statuses = await page.run(() => [
    document.getElementById('createStatus').textContent,
    document.getElementById('openStatus').textContent,
  ]);

  console.log(
    `64 MB file (${SIZE} bytes), WebKitGTK MiniBrowser; peak = VmHWM of the web process, reset before each step; load average ${os.loadavg()[0].toFixed(1)}`,
  );
  console.log('| step | seconds | web process MB: at start -> peak |');
  console.log('|---|---|---|');
  for (const r of rows)
    console.log(`| ${r.label} | ${r.seconds.toFixed(2)} | ${Math.round(r.startMB)} -> ${Math.round(r.peakMB)} |`);
  console.log(`statuses: ${statuses.join(' / ')}`);
} finally {
  await page.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
