// Soak: a mixed stream of invoke requests through the real application for a while, with the
// host's resident memory sampled as it goes. Each round in the page: greetings (good and bad
// arguments), a refused and an unknown command, a save dialog, a whole-body write, a piecewise
// write (begin, pieces, end), a begun and aborted write, a write to a path never granted, bodies
// the host refuses (not JSON, too deep, too large) and, every tenth round, a message box.
// With --large, each round is followed by the large kinds: a piecewise write of one 64 MiB piece
// (the largest the host takes), JSON payloads of exactly 1 MiB and one byte more, and values
// nested 512 and 513 levels deep (the depth limit and one past it).
// Run after a build, under a display:
//   scripts/with-display node bench/e2e/soak.mjs [--large] [MINUTES] [SAMPLE_SECONDS] [AUTOMATION_BINARY]
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir } from '../../tests/e2e/app.mjs';
import { statusMB } from '../proc-memory.mjs';

const large = process.argv.includes('--large');
const args = process.argv.slice(2).filter((arg) => arg !== '--large');
const minutes = Number(args[0] || 30);
const sampleSeconds = Number(args[1] || 30);
const binary = args[2];

const outDir = tempDir('bench-soak');
const target = path.join(outDir, 'soak.bin');
const app = await startApp({ dataHome: tempDir('bench-soak-data'), ...(binary ? { binary } : {}) });

// One round of requests; resolves with how many were answered and how many of those were errors.
async function round(number) {
  app.dialogs.answerNext(target);
  return app.run(async (number) => {
    const invoke = window.__drevantoInternals.invoke;
    let answered = 0;
    let errors = 0;
    const settle = (promise) =>
      promise.then(
        (value) => {
          answered++;
          return value;
        },
        () => {
          answered++;
          errors++;
          return null;
        },
      );
    const write = (headers, bytes = new Uint8Array(0)) => settle(invoke('plugin:fs|write_file', bytes, { headers }));
    await settle(invoke('greet', { name: `soak ${number}` }));
    await settle(invoke('greet', { name: number }));
    await settle(invoke('no_such_command', {}));
    await settle(invoke('plugin:fs|remove', { path: '/tmp/x' }));
    await settle(invoke('plugin:app|version', {}));
    const saved = await settle(invoke('plugin:dialog|save', { options: { defaultPath: 'soak.bin' } }));
    window.__soakSaved = saved;
    const pathHeaders = { path: encodeURIComponent(saved || ''), options: '{}' };
    const bytes = crypto.getRandomValues(new Uint8Array(65536));
    await write(pathHeaders, bytes);
    const id = await write({ ...pathHeaders, 'write-piece': 'begin' });
    const pieces = [];
    for (let offset = 0; offset < 4 * 262144; offset += 262144) {
      pieces.push(
        write({ 'write-id': String(id), 'write-offset': String(offset) }, new Uint8Array(262144).fill(number % 256)),
      );
    }
    await Promise.all(pieces);
    await write({ 'write-id': String(id), 'write-piece': 'end', 'write-size': String(4 * 262144) });
    const aborted = await write({ ...pathHeaders, 'write-piece': 'begin' });
    await write({ 'write-id': String(aborted), 'write-piece': 'abort' });
    await write({ path: encodeURIComponent('/tmp/drevanto-soak-never-granted'), options: '{}' }, bytes);
    await write(
      { path: encodeURIComponent(saved || ''), options: '{"baseDir":' + '['.repeat(2000) + ']'.repeat(2000) + '}' },
      bytes,
    );
    await settle(invoke('greet', { name: '{"a":'.repeat(2000) }));
    await settle(invoke('greet', JSON.parse('{"name":' + '['.repeat(1000) + ']'.repeat(1000) + '}')));
    await settle(invoke('greet', { name: 'x'.repeat(2 * 1024 * 1024) }));
    if (number % 10 === 0) await settle(invoke('plugin:dialog|message', { message: `soak ${number}` }));
    return { answered, errors };
  }, number);
}

// The large kinds, to a file the round's save dialog granted.
async function largeRound(number) {
  return app.run(async (number) => {
    const invoke = window.__drevantoInternals.invoke;
    let answered = 0;
    const settle = (promise) =>
      promise.then(
        () => answered++,
        () => answered++,
      );
    const write = (headers, bytes = new Uint8Array(0)) => invoke('plugin:fs|write_file', bytes, { headers });
    const pieceBytes = 64 * 1024 * 1024;
    const pathHeaders = { path: encodeURIComponent(window.__soakSaved || ''), options: '{}' };
    const id = await write({ ...pathHeaders, 'write-piece': 'begin' }).catch(() => null);
    await settle(write({ 'write-id': String(id), 'write-offset': '0' }, new Uint8Array(pieceBytes).fill(number % 256)));
    await settle(write({ 'write-id': String(id), 'write-piece': 'end', 'write-size': String(pieceBytes) }));
    // {"name":"…"} around the name is 11 bytes: 1 MiB exactly, then one byte more.
    const limit = 1024 * 1024;
    await settle(invoke('greet', { name: 'y'.repeat(limit - 11) }));
    await settle(invoke('greet', { name: 'y'.repeat(limit - 10) }));
    // The object around the name is one level: 512 levels, then 513.
    await settle(invoke('greet', JSON.parse('{"name":' + '['.repeat(511) + ']'.repeat(511) + '}')));
    await settle(invoke('greet', JSON.parse('{"name":' + '['.repeat(512) + ']'.repeat(512) + '}')));
    return answered + 1;
  }, number);
}

// With --large, the engine may still hold the last 64 MiB body a moment after its answer: the
// lowest VmRSS over the next seconds is what the host keeps between requests.
async function settledMB(pid, seconds = 3) {
  let lowest = statusMB(pid, 'VmRSS');
  for (let i = 0; i < seconds * 10; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    lowest = Math.min(lowest, statusMB(pid, 'VmRSS'));
  }
  return lowest;
}

const started = Date.now();
const samples = [];
let rounds = 0;
let requests = 0;
let nextSample = 0;
console.log(large ? 'large payloads' : 'default payloads');
console.log(`| minute | rounds | requests | host VmRSS MB |${large ? ' settled MB |' : ''}`);
console.log(`|---|---|---|---|${large ? '---|' : ''}`);
try {
  while (Date.now() - started < minutes * 60000) {
    const { answered } = await round(rounds);
    if (large) requests += await largeRound(rounds);
    rounds++;
    requests += answered;
    if (Date.now() - started >= nextSample) {
      const minute = (Date.now() - started) / 60000;
      const instant = statusMB(app.pid, 'VmRSS');
      const settled = large ? await settledMB(app.pid) : instant;
      samples.push({ minute, rounds, requests, rss: settled, instant });
      console.log(
        `| ${minute.toFixed(1)} | ${rounds} | ${requests} | ${instant.toFixed(1)} |${large ? ` ${settled.toFixed(1)} |` : ''}`,
      );
      nextSample += sampleSeconds * 1000;
    }
  }
} finally {
  await app.close();
  fs.rmSync(outDir, { recursive: true, force: true });
}
const first = samples[0].rss;
const last = samples[samples.length - 1].rss;
const peak = Math.max(...samples.map((s) => s.rss));
const half = samples.filter((s) => s.minute >= minutes / 2);
const secondHalfGrowth = half.length > 1 ? half[half.length - 1].rss - half[0].rss : 0;
const instantPeak = Math.max(...samples.map((s) => s.instant));
console.log(
  `\n${rounds} rounds, ${requests} requests in ${minutes} min; host VmRSS ${first.toFixed(1)} -> ${last.toFixed(1)} MB ` +
    `(peak ${peak.toFixed(1)}); second half ${secondHalfGrowth >= 0 ? '+' : ''}${secondHalfGrowth.toFixed(1)} MB` +
    (large ? ` (settled readings; instant peak ${instantPeak.toFixed(1)})` : ''),
);
