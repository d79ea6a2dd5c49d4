// The file manager in WebKitGTK: the time of one drawing, and the time from a real keystroke
// in the search box to the redrawn grid, with 500 small stored vaults (goal: 50 ms) and with
// twenty vaults of 50 MB each, 1 GB kept (goal: 50 ms). A leg can be picked by name: small,
// large. The store is filled through the page's own dbPut, each record as a create keeps it.
// --app runs it in the real application (the automation host), whose database lives on disk,
// and starts it again on the same data home before the drawings; else the page tests'
// MiniBrowser, whose automation session keeps its database in memory, reloads the page.
//
// Run after a build: scripts/with-display node bench/page/file-manager.mjs [small|large] [--app]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { openPage } from '../../tests/page/harness.mjs';
import { startApp, tempDir } from '../../tests/e2e/app.mjs';
import { median } from '../web-memory.mjs';

const LEGS = {
  small: { vaults: 500, ciphertextChars: 200, draws: 10, term: 'report-1', goalMs: 50 },
  large: { vaults: 20, ciphertextChars: 50 * 1024 * 1024, draws: 10, term: 'report-1', goalMs: 50 },
};
const args = process.argv.slice(2);
const inApp = args.includes('--app');
const picked = args.filter((a) => !a.startsWith('--'));
const ms = (v) => `${v.toFixed(1)} ms`;
const load = () => os.loadavg()[0].toFixed(1);

// A ciphertext of more than a piece is held as the large create holds it: Base64 of random
// bytes as Latin-1 bytes in pieces of just over 10.7 MiB of Base64 (dbPut cuts them into the
// store's pieces); a short one as text. All vaults share the one ciphertext.
async function fillStore(page, { vaults, ciphertextChars }) {
  const started = Date.now();
  const stored = await page.run(
    async (count, chars) => {
      await dbClear();
      const pieceChars = ((48 * 174763) / 3) * 4; // the pieces the page's own large create made
      let ciphertext = 'A'.repeat(chars);
      if (chars > pieceChars) {
        const raw = new Uint8Array((chars / 4) * 3);
        for (let i = 0; i < raw.length; i += 65536) crypto.getRandomValues(raw.subarray(i, i + 65536));
        const bytes = new TextEncoder().encode(raw.toBase64());
        const pieces = [];
        for (let i = 0; i < chars; i += pieceChars) pieces.push(bytes.slice(i, i + pieceChars));
        ciphertext = VaultCiphertext.ofPieces(pieces);
      }
      for (let i = 0; i < count; i++) {
        const name = `${i % 2 ? 'report' : 'photo'}-${i}.pdf`;
        await dbPut({
          ...vaultRecord(
            { name, type: 'application/pdf', size: 1000 + i },
            { salt: new Uint8Array(16), iv: new Uint8Array(12) },
            ciphertext,
            { maxOpens: i % 5, expiresAt: i % 3 ? null : new Date(Date.now() + 3600e3).toISOString() },
          ),
          createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
          openCount: i % 2,
          displayName: name,
          savedAt: new Date().toISOString(),
        });
      }
      // What was stored: every record, and one vault's ciphertext read back whole.
      const one = await dbGet((await loadVaultSummaries())[0].id);
      return {
        records: (await loadVaultSummaries()).length,
        chars: (await VaultCiphertext.of(one.ciphertext).text()).length,
      };
    },
    vaults,
    ciphertextChars,
  );
  return { ...stored, ms: Date.now() - started };
}

// The first drawing after a start: when the start-up's drawing (which reads the summaries)
// had ended, from the page's start, and a drawing that reads them again.
async function timeFirstDrawing(page) {
  return page.run(async () => {
    await renderFileManager();
    await new Promise(requestAnimationFrame);
    const drawnAt = performance.now();
    vaultSummaries = null;
    const started = performance.now();
    await renderFileManager();
    return { drawnAt, reading: performance.now() - started };
  });
}

async function timeDraws(page, rounds) {
  return page.run(async (rounds) => {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const started = performance.now();
      await renderFileManager();
      times.push(performance.now() - started);
    }
    return times;
  }, rounds);
}

// Each keystroke's time runs from its keydown to the end of the drawing it started, plus
// the next frame, so that layout and paint of the grid count too. (A keystroke that leaves
// the same cards may change nothing in the grid, so the drawing itself is watched.) That
// frame's callback runs before its layout and paint: the frame after it begins once the
// engine has shown the grid (it waits for the frame before), so the next keystroke is typed
// only then and its time is its own. Marks split it: keydown to the drawing's end, that to
// the next frame, that frame to the task after it (its layout and paint in the page).
async function timeKeystrokes(page, term) {
  await page.run(() => {
    document.getElementById('fmSearch').value = '';
    fmSearchTerm = '';
    window.benchKeys = [];
    if (window.benchWatching) return;
    window.benchWatching = true;
    document
      .getElementById('fmSearch')
      .addEventListener('keydown', () => window.benchKeys.push({ down: performance.now() }), true);
    const draw = window.renderFileManager;
    window.renderFileManager = async () => {
      const key = window.benchKeys.at(-1);
      await draw();
      if (key && key.drawn === undefined) {
        key.drawn = performance.now() - key.down;
        requestAnimationFrame(() => {
          const frame = performance.now();
          setTimeout(() => {
            key.after = performance.now() - frame;
          });
          requestAnimationFrame(() => {
            key.ms = frame - key.down;
            key.shown = performance.now() - key.down;
          });
        });
      }
    };
  });
  const search = await page.driver.findElement(By.id('fmSearch'));
  for (const ch of term) {
    await search.sendKeys(ch);
    await page.run(
      () =>
        new Promise((resolve) => {
          const key = () => window.benchKeys.at(-1) ?? {};
          const poll = () => (key().ms !== undefined && key().after !== undefined ? resolve() : setTimeout(poll, 5));
          poll();
        }),
    );
  }
  return page.run(() => ({
    keys: window.benchKeys,
    cards: document.querySelectorAll('#fmGrid .win-fm-card').length,
  }));
}

function folderBytes(dir) {
  let total = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    total += entry.isDirectory() ? folderBytes(file) : fs.statSync(file).size;
  }
  return total;
}

// A session of the page: the application on `dataHome` at the size of the page tests' window,
// or MiniBrowser; `restart` gives the session after a start on the same store.
async function startSession(dataHome) {
  if (!inApp) {
    const page = await openPage();
    return { page, restart: async () => (await page.reload(), page) };
  }
  const start = async () => {
    const app = await startApp({ dataHome });
    await app.driver.manage().window().setRect({ width: 1300, height: 800 });
    return app;
  };
  const session = { page: await start() };
  session.restart = async () => {
    await session.page.close();
    session.page = await start();
    return session.page;
  };
  return session;
}

console.log(
  `${inApp ? 'the application (database on disk)' : 'MiniBrowser (database in memory)'}, load average ${load()}`,
);
for (const [name, leg] of Object.entries(LEGS)) {
  if (picked.length && !picked.includes(name)) continue;
  const dataHome = inApp ? tempDir('bench-fm') : null;
  const session = await startSession(dataHome);
  try {
    // Filling and reading a gigabyte of records takes minutes.
    await session.page.driver.manage().setTimeouts({ script: 30 * 60 * 1000 });
    const fill = await fillStore(session.page, leg);
    const onDisk = inApp ? `, ${(folderBytes(dataHome) / 1e9).toFixed(2)} GB in the data home` : '';
    // A start, so that the first drawing (which reads the summaries) is timed apart.
    const page = await session.restart();
    await page.driver.manage().setTimeouts({ script: 30 * 60 * 1000 });
    const first = await timeFirstDrawing(page);
    await page.run(() => switchView('filemanager'));
    const draws = await timeDraws(page, leg.draws);
    const { keys, cards } = await timeKeystrokes(page, leg.term);
    const chars =
      leg.ciphertextChars >= 1024 * 1024 ? `${leg.ciphertextChars / 1024 / 1024} MB` : `${leg.ciphertextChars} chars`;
    const totals = keys.map((k) => k.ms);
    console.log(
      `file manager: ${leg.vaults} vaults of ${chars} ciphertext (${fill.records} stored in ${(fill.ms / 1000).toFixed(1)} s, one read back: ${fill.chars} chars${onDisk}); load average ${load()}`,
    );
    console.log(
      `  first drawing after a start  grid drawn ${ms(first.drawnAt)} after the page's start; the summaries read again ${ms(first.reading)}`,
    );
    console.log(
      `  renderFileManager            ${ms(median(draws))} median of ${draws.length} (min ${ms(Math.min(...draws))}, max ${ms(Math.max(...draws))})`,
    );
    console.log(
      `  keystroke to redrawn grid    ${ms(median(totals))} median of ${totals.length} (max ${ms(Math.max(...totals))}; "${leg.term}" leaves ${cards} cards; goal <= ${leg.goalMs} ms)`,
    );
    console.log(`  each keystroke               ${totals.map((k) => k.toFixed(0)).join(', ')} ms`);
    const shown = keys.map((k) => k.shown);
    console.log(
      `  to the frame after it        ${ms(median(shown))} median (${shown.map((k) => k.toFixed(0)).join(', ')} ms)`,
    );
    console.log(
      `  split: drawn / frame / after ${keys.map((k) => `${k.drawn.toFixed(0)}/${(k.ms - k.drawn).toFixed(0)}/${k.after.toFixed(0)}`).join(', ')} ms`,
    );
    await page.run(() => dbClear());
  } finally {
    await session.page.close();
    if (dataHome) fs.rmSync(dataHome, { recursive: true, force: true });
  }
}
