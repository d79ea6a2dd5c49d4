// The whole road in the real application: create a vault from a file of random bytes and
// save it through the native dialog, then open the saved file in a fresh start and save
// the decrypted file (checked against the original's SHA-256). Timed in the page from
// each click to its end (the button idle again, the "saved" toast), leg by leg where the
// page's functions can be wrapped; the peak resident size of the host, web and network
// processes over each step. The peer, on the same file in the same run, is
// `openssl enc -aes-256-ctr -pbkdf2 -iter 250000 -md sha256 -a` and `-d` of its output.
//
// Run after a build, under a display:
//   scripts/with-display node bench/e2e/road.mjs [--size MB] [--keep | --no-keep] [--runs N]
//       [--old TREE-OR-BINARY]... [--no-peer] [--dir DIR] [--piece-mib N] [--same-session]
//       [--host-pick] [--create-only] [--check-vault] [--card-open]
// --size is in MiB (default 64); --keep ticks both keep boxes (the default), --no-keep clears
// them; --old also runs another build of the automation host on the same file (a worktree
// with its build in TREE/build, or the executable itself; may be given more than once);
// --dir puts the files there (default: the system's temporary folder); --piece-mib sets the
// page's vault piece size (rounded down to a multiple of 48 bytes) in builds that have one;
// --same-session opens the saved vault in the same start of the application as its create
// (what the create view still holds then counts in the open's figures); --host-pick picks the
// file and then its .vault as the host's file chooser would (tests/e2e/host/automation_main.cpp),
// in builds that can, so that both take the host road; --create-only
// leaves out the open; --check-vault decrypts the saved .vault with node's own AES-GCM
// (PBKDF2 from the password and the file's salt, the Base64 streamed, the tag checked) and
// compares the result with the original; --card-open (with the keep boxes ticked) opens the
// vault the open kept from its card in the file manager, in a fresh start, and saves the
// decrypted file (the unlock dialog's confirm until the saved toast).
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AUTOMATION_HOST, startApp, typeInto, click } from '../../tests/e2e/app.mjs';
import { processesOf, resetPeak, statusMB } from '../proc-memory.mjs';

const MiB = 1024 * 1024;
const PASSWORD = 'bench-road-pass-1';
const STEP_TIMEOUT_MS = 30 * 60 * 1000;
const SAMPLE_MS = 25;

function parseArguments(argv) {
  const options = {
    sizeMB: 64,
    keep: true,
    runs: 1,
    old: [],
    peer: true,
    dir: os.tmpdir(),
    pieceMiB: null,
    sameSession: false,
    hostPick: false,
    createOnly: false,
    checkVault: false,
    cardOpen: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--size') options.sizeMB = Number(argv[++i]);
    else if (arg === '--keep') options.keep = true;
    else if (arg === '--no-keep') options.keep = false;
    else if (arg === '--runs') options.runs = Number(argv[++i]);
    else if (arg === '--old') options.old.push(path.resolve(argv[++i]));
    else if (arg === '--no-peer') options.peer = false;
    else if (arg === '--dir') options.dir = path.resolve(argv[++i]);
    else if (arg === '--piece-mib') options.pieceMiB = Number(argv[++i]);
    else if (arg === '--same-session') options.sameSession = true;
    else if (arg === '--host-pick') options.hostPick = true;
    else if (arg === '--create-only') options.createOnly = true;
    else if (arg === '--check-vault') options.checkVault = true;
    else if (arg === '--card-open') options.cardOpen = true;
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!(options.sizeMB >= 0) || !(options.runs >= 1)) throw new Error('--size and --runs take numbers');
  return options;
}

const options = parseArguments(process.argv.slice(2));
const SIZE = Math.round(options.sizeMB * MiB);
const builds = [['this tree', AUTOMATION_HOST]];
for (const old of options.old) {
  const binary = fs.statSync(old).isDirectory() ? path.join(old, 'build/tests/e2e/drevanto-automation') : old;
  builds.push([`old (${path.basename(fs.statSync(old).isDirectory() ? old : path.dirname(old))})`, binary]);
}

// ----- files

async function writeRandomFile(file, size) {
  const out = fs.openSync(file, 'w');
  try {
    for (let done = 0; done < size;) {
      const chunk = crypto.randomBytes(Math.min(64 * MiB, size - done));
      fs.writeSync(out, chunk);
      done += chunk.length;
    }
  } finally {
    fs.closeSync(out);
  }
}

// Each timed step starts with nothing left for the disk to write (the input file, an earlier
// step's or the peer's output), so that the build measured first is not the one that waits.
function settleDisk() {
  spawnSync('sync');
}

async function sha256Of(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 8 * MiB })) hash.update(chunk);
  return hash.digest('hex');
}

// ----- processes and memory

const ROLES = ['host', 'web', 'network'];
const sumOf = (values) => values.reduce((a, b) => a + b, 0);

// Runs `step` with every peak reset first. Gives, per role, the resident size at the start
// and the peak (VmHWM, summed over the role's processes), and the largest sum of all three
// roles' resident sizes seen by sampling every SAMPLE_MS (peaks of different processes need
// not coincide, so the sum of the peaks is an upper bound and the sampled sum a lower one).
async function measureMemory(hostPid, step) {
  const processes = processesOf(hostPid);
  const all = Object.values(processes).flat();
  for (const pid of all) resetPeak(pid);
  const rss = (role) => sumOf(processes[role].map((p) => statusMB(p, 'VmRSS')));
  const start = Object.fromEntries(ROLES.map((role) => [role, rss(role)]));
  let sampledPeak = sumOf(Object.values(start));
  const timer = setInterval(() => {
    sampledPeak = Math.max(sampledPeak, sumOf(all.map((p) => statusMB(p, 'VmRSS'))));
  }, SAMPLE_MS);
  try {
    const result = await step();
    const peak = Object.fromEntries(
      ROLES.map((role) => [role, sumOf(processes[role].map((p) => statusMB(p, 'VmHWM')))]),
    );
    return { ...result, start, peak, sampledPeak, startTotal: sumOf(Object.values(start)) };
  } finally {
    clearInterval(timer);
  }
}

// ----- in the page: timings

// Wraps the page's functions (globals of its script) and a few engine calls to sum the
// time spent in each; functions a build lacks are skipped. A timer per click: from the
// click on `buttonId` to the button being idle again, or to the toast that a file was
// saved. Sent into the page as source.
function installLegTimers() {
  window.roadLegs = {};
  const record = (name, started) => {
    const leg = (window.roadLegs[name] ??= { calls: 0, ms: 0, first: started, last: started });
    const now = performance.now();
    leg.calls++;
    leg.ms += now - started;
    leg.last = now;
  };
  const timed = (name, fn, self) =>
    function (...args) {
      const started = performance.now();
      const result = fn.apply(self ?? this, args);
      if (result && typeof result.then === 'function') {
        return result.finally(() => record(name, started));
      }
      record(name, started);
      return result;
    };
  const PAGE_FUNCTIONS = [
    'deriveKey',
    'encryptVault',
    'vaultToJsonBlob',
    'arrayBufferToBase64',
    'base64ToArrayBuffer',
    'keepVaultIfItFits',
    'dbPut',
    'dbGet',
    'readVaultFile',
    'scanVaultText',
    'decryptVault',
    'writeBlobToHost',
    'deriveRawKey',
    'encryptVaultOnHost',
  ];
  for (const name of PAGE_FUNCTIONS) {
    if (typeof window[name] === 'function') window[name] = timed(name, window[name]);
  }
  // Waiting for piece reads (the next read runs while a piece is worked on).
  if (typeof window.readBlobPieces === 'function') {
    const readPieces = window.readBlobPieces;
    window.readBlobPieces = async function* (...args) {
      const pieces = readPieces(...args);
      for (;;) {
        const started = performance.now();
        const next = await pieces.next();
        record('wait for piece reads', started);
        if (next.done) return;
        yield next.value;
      }
    };
  }
  if (typeof window.createGcmStream === 'function') {
    const createStream = window.createGcmStream;
    window.createGcmStream = async (...args) => {
      const stream = await createStream(...args);
      return {
        ...stream,
        update: timed('gcm update (AES-CTR + GHASH)', stream.update, stream),
        finish: timed('gcm finish', stream.finish, stream),
      };
    };
  }
  // Making Blobs (the engine copies their bytes to the network process); a Proxy keeps
  // instanceof and every other use of the constructor as they are.
  const RealBlob = window.Blob;
  window.Blob = new Proxy(RealBlob, {
    construct(target, args, newTarget) {
      const started = performance.now();
      const blob = Reflect.construct(target, args, newTarget === window.Blob ? target : newTarget);
      record('new Blob', started);
      return blob;
    },
  });
  const subtle = crypto.subtle;
  for (const name of ['encrypt', 'decrypt'])
    subtle[name] = timed(`subtle.${name}`, SubtleCrypto.prototype[name], subtle);
  if (typeof window.getHostFileApis === 'function') {
    const getApis = window.getHostFileApis;
    window.getHostFileApis = () => {
      const apis = getApis();
      if (!apis) return apis;
      const fsApi = { ...apis.fsApi };
      for (const [name, fn] of Object.entries(fsApi)) fsApi[name] = timed(`fs.${name}`, fn, apis.fsApi);
      const timedApis = { dialogApi: { save: timed('dialog.save', apis.dialogApi.save, apis.dialogApi) }, fsApi };
      if (apis.vaultApi) {
        timedApis.vaultApi = { ...apis.vaultApi };
        for (const [name, fn] of Object.entries(apis.vaultApi))
          timedApis.vaultApi[name] = timed(`vault.${name}`, fn, apis.vaultApi);
      }
      return timedApis;
    };
  }
  window.roadClick = null;
  window.roadTimeClick = (buttonId, endsWhen) => {
    const button = document.getElementById(buttonId);
    const timing = { buttonId, started: null, ended: null };
    window.roadClick = timing;
    window.roadLegs = {};
    const isIdle = () => !button.disabled && !button.querySelector('.win-btn__spinner');
    const savedToast = () =>
      [...document.querySelectorAll('#toastRoot .win-toast')].some((el) => el.textContent.includes(endsWhen));
    const check = () => {
      if (timing.started === null || timing.ended !== null) return;
      if (endsWhen ? savedToast() : isIdle()) {
        timing.ended = performance.now();
        observer.disconnect();
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(endsWhen ? document.getElementById('toastRoot') : button, {
      attributes: true,
      childList: true,
      subtree: true,
    });
    button.addEventListener(
      'click',
      () => {
        timing.started = performance.now();
      },
      { capture: true, once: true },
    );
  };
  window.roadClickResult = () => {
    const timing = window.roadClick;
    const legs = Object.fromEntries(
      Object.entries(window.roadLegs).map(([name, leg]) => [
        name,
        { calls: leg.calls, ms: leg.ms, spanMs: leg.last - leg.first },
      ]),
    );
    return { seconds: (timing.ended - timing.started) / 1000, legs };
  };
}

// Clicks `buttonId` and waits for the end the timer watches; throws with the view's status
// line when the workflow ended in an error.
async function timedClick(app, buttonId, { statusId, savedPath } = {}) {
  await app.run(
    (id, ends) => window.roadTimeClick(id, ends),
    buttonId,
    savedPath ? `File salvato in: ${savedPath}` : null,
  );
  await click(app, `#${buttonId}`);
  await app.run((ms) => window.testWaitFor(() => window.roadClick.ended !== null, ms), STEP_TIMEOUT_MS);
  if (statusId) {
    const status = await app.run(
      (id) => ({ className: document.getElementById(id).className, text: document.getElementById(id).textContent }),
      statusId,
    );
    if (status.className.includes('is-error')) throw new Error(`${buttonId}: ${status.text}`);
  }
  return app.run(() => window.roadClickResult());
}

async function startRoadApp(binary, dataHome) {
  const app = await startApp({ dataHome, binary });
  await app.driver.manage().setTimeouts({ script: STEP_TIMEOUT_MS });
  await app.run(installLegTimers);
  if (options.pieceMiB) {
    await app.run(
      (bytes) => {
        if (typeof VAULT_ROAD === 'object') VAULT_ROAD.pieceBytes = bytes;
      },
      Math.floor((options.pieceMiB * MiB) / 48) * 48,
    );
  }
  // Let the start-up settle before the idle figures are read.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  return app;
}

// Seconds until a keep that runs after the workflow's success (builds with keepQueue) ends.
const keepLeftAfter = (app) =>
  app.run(async () => {
    const started = performance.now();
    if (typeof keepQueue !== 'undefined') await keepQueue;
    return (performance.now() - started) / 1000;
  });

const setKeepBox = (app, id, keep) =>
  app.run(
    (boxId, ticked) => {
      document.getElementById(boxId).checked = ticked;
    },
    id,
    keep,
  );

// Create + save in one start of the application, open + save in a fresh one (so each
// step's idle figures are those of a fresh process, as a user's next start would be), or
// in the same one with --same-session.
async function runBuild(binary, input, outDir) {
  const vaultFile = path.join(outDir, `${path.basename(input)}.vault`);
  const restored = path.join(outDir, 'restored.bin');
  const result = {};
  let app = await startRoadApp(binary, fs.mkdtempSync(path.join(outDir, 'data-')));
  try {
    const hostPick = options.hostPick && (await app.run(() => Boolean(window.webkit?.messageHandlers?.hostPick)));
    if (hostPick) await app.pickHostFiles('fileInput', input);
    else await app.pickFiles('fileInput', input);
    result.hostPick = hostPick;
    await typeInto(app, 'password', PASSWORD);
    await typeInto(app, 'confirmPassword', PASSWORD);
    await setKeepBox(app, 'saveToFileManager', options.keep);
    settleDisk();
    result.create = await measureMemory(app.pid, async () => {
      const create = await timedClick(app, 'createVaultBtn', { statusId: 'createStatus' });
      app.dialogs.answerNext(vaultFile);
      const save = await timedClick(app, 'downloadVaultBtn', { savedPath: vaultFile });
      return { steps: { create, save }, keptAfterSave: await keepLeftAfter(app) };
    });
    result.createStatus = await app.run(() => document.getElementById('createStatus').textContent);
  } finally {
    if (!options.sameSession) await app.close();
  }
  result.vaultBytes = fs.statSync(vaultFile).size;
  if (options.checkVault) result.checked = await checkVault(vaultFile, input);
  if (options.createOnly) {
    fs.rmSync(vaultFile, { force: true });
    return result;
  }

  const openData = fs.mkdtempSync(path.join(outDir, 'data-'));
  if (!options.sameSession) app = await startRoadApp(binary, openData);
  try {
    await app.run(() => switchView('open'));
    if (result.hostPick) await app.pickHostFiles('vaultInput', vaultFile);
    else await app.pickFiles('vaultInput', vaultFile);
    await typeInto(app, 'unlockPassword', PASSWORD);
    await setKeepBox(app, 'openSaveToFileManager', options.keep);
    settleDisk();
    result.open = await measureMemory(app.pid, async () => {
      const open = await timedClick(app, 'openVaultBtn', { statusId: 'openStatus' });
      app.dialogs.answerNext(restored);
      const save = await timedClick(app, 'downloadOpenBtn', { savedPath: restored });
      return { steps: { open, save }, keptAfterSave: await keepLeftAfter(app) };
    });
  } finally {
    await app.close();
  }
  result.same = (await sha256Of(restored)) === (await sha256Of(input));
  fs.rmSync(restored, { force: true });
  if (options.cardOpen && options.keep && !options.sameSession) {
    result.card = await openFromCard(binary, openData, vaultFile, restored);
    result.cardSame = (await sha256Of(restored)) === (await sha256Of(input));
    fs.rmSync(restored, { force: true });
  }
  fs.rmSync(vaultFile, { force: true });
  return result;
}

// The kept vault's card: its unlock dialog confirmed and the decrypted file saved, in a fresh
// start on the store the open left.
async function openFromCard(binary, dataHome, vaultFile, restored) {
  const head = Buffer.alloc(4096);
  const fd = fs.openSync(vaultFile, 'r');
  fs.readSync(fd, head, 0, head.length, 0);
  fs.closeSync(fd);
  const id = /"id":"([^"]+)"/.exec(head.toString('latin1'))[1];
  const app = await startRoadApp(binary, dataHome);
  try {
    await app.run(async (id) => {
      fmUnlockFlow(id);
      await window.testWaitFor(() => document.getElementById('modalPasswordInput'));
    }, id);
    await typeInto(app, 'modalPasswordInput', PASSWORD);
    app.dialogs.answerNext(restored);
    settleDisk();
    return await measureMemory(app.pid, async () => ({
      steps: { 'card open + save': await timedClick(app, 'modalConfirmBtn', { savedPath: restored }) },
    }));
  } finally {
    await app.close();
  }
}

// ----- an independent check of a saved .vault

// Decrypts the .vault with node's crypto (its own OpenSSL, not the host's code): the fields
// before the ciphertext from the file's head, the Base64 streamed, the last 16 bytes the tag.
// Gives the seconds it took and whether the plaintext's SHA-256 is the original's.
async function checkVault(vaultFile, original) {
  const started = performance.now();
  const size = fs.statSync(vaultFile).size;
  const head = Buffer.alloc(Math.min(size, 64 * 1024));
  const fd = fs.openSync(vaultFile, 'r');
  fs.readSync(fd, head, 0, head.length, 0);
  fs.closeSync(fd);
  const marker = '"ciphertext":"';
  const at = head.toString('latin1').indexOf(marker);
  const fields = JSON.parse(`${head.toString('latin1', 0, at)}"ciphertext":""}`);
  const tail = '"}';
  const start = at + marker.length;
  const end = size - tail.length;
  const key = crypto.pbkdf2Sync(PASSWORD, Buffer.from(fields.salt, 'base64'), 250000, fields.keyLength / 8, 'sha256');
  const decipher = crypto.createDecipheriv(`aes-${fields.keyLength}-gcm`, key, Buffer.from(fields.iv, 'base64'));
  const hash = crypto.createHash('sha256');
  let carry = '';
  let held = Buffer.alloc(0); // the last 16 bytes decoded so far: the tag, once all is read
  for await (const chunk of fs.createReadStream(vaultFile, { start, end: end - 1, highWaterMark: 16 * MiB })) {
    const text = carry + chunk.toString('latin1');
    const whole = text.length - (text.length % 4);
    carry = text.slice(whole);
    const bytes = Buffer.concat([held, Buffer.from(text.slice(0, whole), 'base64')]);
    held = bytes.subarray(bytes.length - 16);
    hash.update(decipher.update(bytes.subarray(0, bytes.length - 16)));
  }
  const last = Buffer.concat([held, Buffer.from(carry, 'base64')]);
  hash.update(decipher.update(last.subarray(0, last.length - 16)));
  decipher.setAuthTag(last.subarray(last.length - 16));
  hash.update(decipher.final());
  const same = hash.digest('hex') === (await sha256Of(original));
  return { seconds: (performance.now() - started) / 1000, same };
}

// ----- the peer

function timeCommand(args) {
  const done = spawnSync('/usr/bin/time', ['-f', '%e %M', ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  if (done.status !== 0) throw new Error(`${args.join(' ')}: ${done.stderr}`);
  const [seconds, kb] = done.stderr.trim().split('\n').pop().split(' ').map(Number);
  return { seconds, peakMB: kb / 1024 };
}

function runPeer(input, outDir) {
  const sealed = path.join(outDir, 'peer.b64');
  const opened = path.join(outDir, 'peer.out');
  const common = ['-pbkdf2', '-iter', '250000', '-md', 'sha256', '-a', '-pass', `pass:${PASSWORD}`];
  const encrypt = timeCommand(['openssl', 'enc', '-aes-256-ctr', ...common, '-in', input, '-out', sealed]);
  const decrypt = options.createOnly
    ? null
    : timeCommand(['openssl', 'enc', '-d', '-aes-256-ctr', ...common, '-in', sealed, '-out', opened]);
  fs.rmSync(sealed, { force: true });
  fs.rmSync(opened, { force: true });
  return { encrypt, decrypt };
}

// ----- report

const fixed = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : '-');

function legText(legs) {
  return Object.entries(legs)
    .filter(([, leg]) => leg.ms >= 5)
    .map(
      ([name, leg]) =>
        `${name} ${fixed(leg.ms / 1000)}${leg.calls > 1 ? ` (${leg.calls}x, span ${fixed(leg.spanMs / 1000)})` : ''}`,
    )
    .join('; ');
}

function memoryText(step) {
  const roles = ROLES.map((role) => `${role} ${fixed(step.start[role], 0)} -> ${fixed(step.peak[role], 0)}`).join(', ');
  const peakSum = sumOf(ROLES.map((role) => step.peak[role] - step.start[role]));
  const sampled = step.sampledPeak - step.startTotal;
  return { roles, peakSum, sampled };
}

const loadBefore = os.loadavg()[0];
const workDir = fs.mkdtempSync(path.join(options.dir, 'drevanto-road-'));
const rows = [];
try {
  const input = path.join(workDir, 'big.bin');
  await writeRandomFile(input, SIZE);
  for (let run = 1; run <= options.runs; run++) {
    settleDisk();
    const peer = options.peer ? runPeer(input, workDir) : null;
    if (peer)
      console.error(
        `run ${run}: openssl enc ${fixed(peer.encrypt.seconds)} s (${fixed(peer.encrypt.peakMB, 0)} MB)` +
          (peer.decrypt ? `, -d ${fixed(peer.decrypt.seconds)} s (${fixed(peer.decrypt.peakMB, 0)} MB)` : ''),
      );
    // The builds take turns at going first: the first step of a run waits on the disk longest.
    const order = builds.map((_, i) => builds[(i + run - 1) % builds.length]);
    for (const [label, binary] of order) {
      const result = await runBuild(binary, input, workDir);
      if (result.open && !result.same) throw new Error(`${label}: the decrypted file differs from the original`);
      if (result.card && !result.cardSame)
        throw new Error(`${label}: the file decrypted from the card differs from the original`);
      if (result.checked && !result.checked.same)
        throw new Error(`${label}: node's decryption of the vault differs from the original`);
      rows.push({ run, label, peer, result });
      const c = result.create.steps;
      const o = result.open?.steps;
      console.error(
        `run ${run}, ${label}${result.hostPick ? ' (host pick)' : ''}: create ${fixed(c.create.seconds)} + save ${fixed(c.save.seconds)} s` +
          (o ? `; open ${fixed(o.open.seconds)} + save ${fixed(o.save.seconds)} s` : '') +
          (result.checked ? `; node decrypts the vault to the original in ${fixed(result.checked.seconds)} s` : ''),
      );
    }
  }
} finally {
  fs.rmSync(workDir, { recursive: true, force: true });
}

const sizeMB = SIZE / MiB;
console.log(
  `\n${sizeMB} MiB file, keep boxes ${options.keep ? 'ticked' : 'cleared'}, ${options.sameSession ? 'open in the same session' : 'open after a restart'}; ${options.runs} run(s); load average ${fixed(loadBefore, 1)} before, ${fixed(os.loadavg()[0], 1)} after; ${os.cpus().length} CPUs (${os.cpus()[0].model})`,
);
console.log(
  '| run | build | step | page seconds (click -> done) | ratio to openssl | memory MB: start -> peak | growth above start, sum of peaks / sampled sum (x file) |',
);
console.log('|---|---|---|---|---|---|---|');
for (const { run, label, peer, result } of rows) {
  for (const [name, key, peerKey] of [
    ['create + save', 'create', 'encrypt'],
    ['open + save', 'open', 'decrypt'],
    ['card open + save', 'card', 'decrypt'],
  ]) {
    const step = result[key];
    if (!step) continue;
    const parts = Object.entries(step.steps);
    const seconds = sumOf(parts.map(([, part]) => part.seconds));
    const split = parts.map(([part, { seconds: s }]) => `${part} ${fixed(s)}`).join(' + ');
    const memory = memoryText(step);
    const ratio = peer
      ? `${fixed(seconds / peer[peerKey].seconds, 1)} (openssl ${fixed(peer[peerKey].seconds)} s, ${fixed(peer[peerKey].peakMB, 0)} MB)`
      : '-';
    console.log(
      `| ${run} | ${label} | ${name} | ${fixed(seconds)} (${split}) | ${ratio} | ${memory.roles} | ${fixed(memory.peakSum, 0)} / ${fixed(memory.sampled, 0)} (${fixed(memory.peakSum / sizeMB, 2)}x / ${fixed(memory.sampled / sizeMB, 2)}x) |`,
    );
  }
}
console.log('\nAll processes together, sampled peak and sum of the peaks over each step (x file):');
for (const { run, label, result } of rows) {
  for (const key of ['create', 'open', 'card']) {
    const step = result[key];
    if (!step) continue;
    const peaks = sumOf(ROLES.map((role) => step.peak[role]));
    console.log(
      `- run ${run}, ${label}, ${key} + save: start ${fixed(step.startTotal, 0)} MB, sampled peak ${fixed(step.sampledPeak, 0)} MB (${fixed(step.sampledPeak / sizeMB, 2)}x), sum of peaks ${fixed(peaks, 0)} MB (${fixed(peaks / sizeMB, 2)}x)`,
    );
  }
}
console.log('\nLegs in the page (seconds summed over calls; "span" is first call to last end):');
for (const { run, label, result } of rows) {
  for (const key of ['create', 'open', 'card']) {
    if (!result[key]) continue;
    for (const [part, { legs }] of Object.entries(result[key].steps))
      console.log(`- run ${run}, ${label}, ${part}: ${legText(legs) || '-'}`);
  }
  console.log(
    `- run ${run}, ${label}: vault file ${result.vaultBytes} bytes; create status "${result.createStatus}"; the keep went on for ${fixed(result.create.keptAfterSave)} s after the create's save${result.open ? `, ${fixed(result.open.keptAfterSave)} s after the open's` : ''}`,
  );
}
