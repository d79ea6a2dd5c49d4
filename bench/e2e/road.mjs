// The whole road in the real application with a 64 MB file: create the vault
// (kept in the file manager) and save it through the native dialog, then open
// the saved file and save the decrypted file. Seconds, and the peak resident
// size of the host, web and network processes during each step.
// Run after a build, under a display: scripts/with-display node bench/e2e/road.mjs [RUNS]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, tempDir, writeTempFile, typeInto, click, waitForButtonIdle } from '../../tests/e2e/app.mjs';

const SIZE = 64 * 1024 * 1024;
const PASSWORD = 'bench-road-pass-1';
const runs = Number(process.argv[2] ?? 3);

// The application process and the WebKit processes it started, by role.
function processesOf(hostPid) {
  const found = { host: [String(hostPid)], web: [], network: [] };
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      if (stat.slice(close + 2).split(' ')[1] !== String(hostPid)) continue;
      if (name.startsWith('WebKitWebProces')) found.web.push(pid);
      if (name.startsWith('WebKitNetworkPr')) found.network.push(pid);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

const statusMB = (pid, field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;

// Runs `step` with every peak reset first; gives seconds, and each role's resident
// size at the start and its peak (MB, the largest process of the role).
async function measure(processes, step) {
  const all = Object.values(processes).flat();
  for (const pid of all) fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const start = Object.fromEntries(Object.entries(processes).map(([role, pids]) => [role, Math.max(0, ...pids.map((p) => statusMB(p, 'VmRSS')))]));
  const started = process.hrtime.bigint();
  await step();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const peak = Object.fromEntries(Object.entries(processes).map(([role, pids]) => [role, Math.max(0, ...pids.map((p) => statusMB(p, 'VmHWM')))]));
  return { seconds, start, peak };
}

async function waitForSavedToast(app, file) {
  await app.run((text) => window.testWaitFor(() => window.testToasts().includes(text), 600000), `File salvato in: ${file}`);
}

async function oneRun() {
  const input = writeTempFile('big.bin', crypto.randomBytes(SIZE));
  const outDir = tempDir('bench-out');
  const dataHome = tempDir('bench-data');
  const app = await startApp({ dataHome });
  await app.driver.manage().setTimeouts({ script: 600000 });
  try {
    const processes = processesOf(app.pid);
    const vaultFile = path.join(outDir, 'big.bin.vault');
    const restored = path.join(outDir, 'restored.bin');

    await app.pickFiles('fileInput', input);
    await typeInto(app, 'password', PASSWORD);
    await typeInto(app, 'confirmPassword', PASSWORD);
    const create = await measure(processes, async () => {
      await click(app, '#createVaultBtn');
      await waitForButtonIdle(app, 'createVaultBtn');
      app.dialogs.answerNext(vaultFile);
      await click(app, '#downloadVaultBtn');
      await waitForSavedToast(app, vaultFile);
    });

    await app.run(() => switchView('open'));
    await app.pickFiles('vaultInput', vaultFile);
    await typeInto(app, 'unlockPassword', PASSWORD);
    const open = await measure(processes, async () => {
      await click(app, '#openVaultBtn');
      await waitForButtonIdle(app, 'openVaultBtn');
      app.dialogs.answerNext(restored);
      await click(app, '#downloadOpenBtn');
      await waitForSavedToast(app, restored);
    });
    const same = crypto.createHash('sha256').update(fs.readFileSync(restored)).digest('hex')
      === crypto.createHash('sha256').update(fs.readFileSync(input)).digest('hex');
    if (!same) throw new Error('the decrypted file differs from the original');
    return { create, open, vaultBytes: fs.statSync(vaultFile).size };
  } finally {
    await app.close();
    for (const dir of [outDir, dataHome, path.dirname(input)]) fs.rmSync(dir, { recursive: true, force: true });
  }
}

const results = [];
for (let i = 0; i < runs; i++) {
  results.push(await oneRun());
  console.error(`run ${i + 1}: create+save ${results[i].create.seconds.toFixed(2)} s, open+save ${results[i].open.seconds.toFixed(2)} s`);
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const row = (label, key) => {
  const steps = results.map((r) => r[key]);
  const mb = (role) => `${median(steps.map((s) => s.start[role])).toFixed(0)} -> ${median(steps.map((s) => s.peak[role])).toFixed(0)}`;
  const secs = steps.map((s) => s.seconds);
  return `| ${label} | ${median(secs).toFixed(2)} (${Math.min(...secs).toFixed(2)}-${Math.max(...secs).toFixed(2)}) | ${mb('host')} | ${mb('web')} | ${mb('network')} |`;
};
console.log(`64 MB file (${SIZE} bytes), vault file ${results[0].vaultBytes} bytes; ${runs} runs, medians; load average ${os.loadavg()[0].toFixed(1)}`);
console.log('| step | seconds (min-max) | host MB: start -> peak | web process MB | network process MB |');
console.log('|---|---|---|---|---|');
console.log(row('create (kept) + save the .vault through the dialog', 'create'));
console.log(row('open the saved file (stored copy counted) + save the decrypted file', 'open'));
