// Saving a blob through the real host: one request body against pieces of several sizes,
// one or several at a time. Timed in the page around downloadBlob (save dialog answered),
// with the peak resident size of the host, web and network processes; the peer is cp of a
// file of the same size (with and without a sync, since the host flushes before its rename).
// Run after a build, under a display: scripts/with-display node bench/e2e/save-pieces.mjs [MB...]
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, tempDir } from '../../tests/e2e/app.mjs';
import { processesOf, resetPeak, statusMB } from '../proc-memory.mjs';

const MiB = 1024 * 1024;
const sizesMB = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [1, 4, 16, 128, 256];
const ONE_BODY = { wholeBodyMaxBytes: Number.MAX_SAFE_INTEGER };
const settings = (sizeMB) =>
  [
    ['one body', ONE_BODY],
    ['1 MiB pieces, 4 at a time', { wholeBodyMaxBytes: -1, pieceBytes: MiB, piecesInFlight: 4 }],
    ['4 MiB pieces, in sequence', { wholeBodyMaxBytes: -1, pieceBytes: 4 * MiB, piecesInFlight: 1 }],
    ['4 MiB pieces, 4 at a time', { wholeBodyMaxBytes: -1, pieceBytes: 4 * MiB, piecesInFlight: 4 }],
    ['4 MiB pieces, 8 at a time', { wholeBodyMaxBytes: -1, pieceBytes: 4 * MiB, piecesInFlight: 8 }],
    ['8 MiB pieces, 4 at a time', { wholeBodyMaxBytes: -1, pieceBytes: 8 * MiB, piecesInFlight: 4 }],
    ['16 MiB pieces, 4 at a time', { wholeBodyMaxBytes: -1, pieceBytes: 16 * MiB, piecesInFlight: 4 }],
    ['16 MiB pieces, 8 at a time', { wholeBodyMaxBytes: -1, pieceBytes: 16 * MiB, piecesInFlight: 8 }],
  ].filter(([, s]) => s === ONE_BODY || s.pieceBytes < sizeMB * MiB);
const REPEATS = 3;

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timeCommand(file, args) {
  const started = process.hrtime.bigint();
  execFileSync(file, args);
  return Number(process.hrtime.bigint() - started) / 1e9;
}

const outDir = tempDir('bench-pieces');
const app = await startApp({ dataHome: tempDir('bench-pieces-data') });
await app.driver.manage().setTimeouts({ script: 600000 });
try {
  const processes = processesOf(app.pid);
  const all = Object.values(processes).flat();
  console.log('| size | road | seconds (median of 3) | host MB: start -> peak | web MB | network MB |');
  console.log('|---|---|---|---|---|---|');
  for (const sizeMB of sizesMB) {
    await app.run((bytes) => {
      const parts = [];
      for (let done = 0; done < bytes; done += 65536)
        parts.push(crypto.getRandomValues(new Uint8Array(Math.min(65536, bytes - done))));
      window.benchBlob = new Blob(parts);
    }, sizeMB * MiB);
    for (const [road, limits] of settings(sizeMB)) {
      const times = [];
      let memory;
      for (let i = 0; i < REPEATS; i++) {
        const target = path.join(outDir, 'saved.bin');
        app.dialogs.answerNext(target);
        for (const pid of all) resetPeak(pid);
        const start = Object.fromEntries(
          Object.entries(processes).map(([role, pids]) => [
            role,
            Math.max(0, ...pids.map((p) => statusMB(p, 'VmRSS'))),
          ]),
        );
        const seconds = await app.run(async (limits) => {
          Object.assign(HOST_WRITE, limits);
          const started = performance.now();
          const result = await downloadBlob(window.benchBlob, 'saved.bin');
          if (result === 'saved.bin') throw new Error('fell back to the browser download');
          return (performance.now() - started) / 1000;
        }, limits);
        const peak = Object.fromEntries(
          Object.entries(processes).map(([role, pids]) => [
            role,
            Math.max(0, ...pids.map((p) => statusMB(p, 'VmHWM'))),
          ]),
        );
        if (fs.statSync(target).size !== sizeMB * MiB) throw new Error(`${road}: wrong size on disk`);
        times.push(seconds);
        memory = { start, peak };
      }
      const mb = (role) => `${memory.start[role].toFixed(0)} -> ${memory.peak[role].toFixed(0)}`;
      console.log(
        `| ${sizeMB} MB | ${road} | ${median(times).toFixed(3)} | ${mb('host')} | ${mb('web')} | ${mb('network')} |`,
      );
    }
    const source = path.join(outDir, 'source.bin');
    fs.writeFileSync(source, crypto.randomBytes(sizeMB * MiB));
    const copy = path.join(outDir, 'copy.bin');
    const cp = median([0, 1, 2].map(() => timeCommand('cp', [source, copy])));
    const cpSync = median([0, 1, 2].map(() => timeCommand('sh', ['-c', 'cp "$0" "$1" && sync "$1"', source, copy])));
    console.log(`| ${sizeMB} MB | peer: cp / cp + sync | ${cp.toFixed(3)} / ${cpSync.toFixed(3)} | | | |`);
    fs.rmSync(source);
    fs.rmSync(copy);
  }
} finally {
  await app
    .run(() => {
      window.benchBlob = null;
    })
    .catch(() => {});
  await app.close();
  fs.rmSync(outDir, { recursive: true, force: true });
}
