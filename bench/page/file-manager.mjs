// The file manager in WebKitGTK: the time of one drawing, and the time from a real keystroke
// in the search box to the redrawn grid, with 500 small stored vaults (goal: 50 ms) and with
// twenty vaults of 50 MB each (goal: 100 ms). A leg can be picked by name: small, large.
import { By } from 'selenium-webdriver';
import { openPage } from '../../tests/page/harness.mjs';
import { median } from '../web-memory.mjs';

const LEGS = {
  small: { vaults: 500, ciphertextChars: 200, draws: 10, term: 'report-1', goalMs: 50 },
  large: { vaults: 20, ciphertextChars: 50 * 1024 * 1024, draws: 10, term: 'report-1', goalMs: 100 },
};
const picked = process.argv.slice(2);
const ms = (v) => `${v.toFixed(1)} ms`;

async function fillStore(page, { vaults, ciphertextChars }) {
  const started = Date.now();
  await page.run(
    async (count, chars) => {
      await dbClear();
      const ciphertext = 'A'.repeat(chars);
      for (let i = 0; i < count; i++) {
        const name = `${i % 2 ? 'report' : 'photo'}-${i}.pdf`;
        await dbPut({
          version: 1,
          format: 'drevanto-web',
          algorithm: 'AES-GCM',
          keyLength: 256,
          id: crypto.randomUUID(),
          fileName: name,
          mimeType: 'application/pdf',
          size: 1000 + i,
          createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
          expiresAt: i % 3 ? null : new Date(Date.now() + 3600e3).toISOString(),
          maxOpens: i % 5,
          openCount: i % 2,
          salt: 'AAAAAAAAAAAAAAAAAAAAAA==',
          iv: 'AAAAAAAAAAAAAAAA',
          ciphertext,
          displayName: name,
          savedAt: new Date().toISOString(),
        });
      }
    },
    vaults,
    ciphertextChars,
  );
  return Date.now() - started;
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
// the same cards may change nothing in the grid, so the drawing itself is watched.)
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
      if (key && key.ms === undefined)
        requestAnimationFrame(() => {
          key.ms = performance.now() - key.down;
        });
    };
  });
  const search = await page.driver.findElement(By.id('fmSearch'));
  for (const ch of term) {
    await search.sendKeys(ch);
    await page.run(
      () =>
        new Promise((resolve) => {
          const poll = () => (window.benchKeys.at(-1)?.ms !== undefined ? resolve() : setTimeout(poll, 5));
          poll();
        }),
    );
  }
  return page.run(() => ({
    keys: window.benchKeys.map((k) => k.ms),
    cards: document.querySelectorAll('#fmGrid .win-fm-card').length,
  }));
}

const page = await openPage();
// Filling and reading a gigabyte of records takes minutes.
await page.driver.manage().setTimeouts({ script: 30 * 60 * 1000 });
try {
  for (const [name, leg] of Object.entries(LEGS)) {
    if (picked.length && !picked.includes(name)) continue;
    const fillMs = await fillStore(page, leg);
    // A fresh page, so that its first drawing (which may read the store whole) is timed apart.
    await page.reload();
    const first = await timeDraws(page, 1);
    await page.run(() => switchView('filemanager'));
    const draws = await timeDraws(page, leg.draws);
    const { keys, cards } = await timeKeystrokes(page, leg.term);
    const chars =
      leg.ciphertextChars >= 1024 * 1024 ? `${leg.ciphertextChars / 1024 / 1024} MB` : `${leg.ciphertextChars} chars`;
    console.log(
      `file manager: ${leg.vaults} vaults of ${chars} ciphertext (store filled in ${(fillMs / 1000).toFixed(1)} s)`,
    );
    console.log(`  first renderFileManager after load ${ms(first[0])}`);
    console.log(
      `  renderFileManager         ${ms(median(draws))} median of ${draws.length} (min ${ms(Math.min(...draws))}, max ${ms(Math.max(...draws))})`,
    );
    console.log(
      `  keystroke to redrawn grid ${ms(median(keys))} median of ${keys.length} (max ${ms(Math.max(...keys))}; "${leg.term}" leaves ${cards} cards; goal <= ${leg.goalMs} ms)`,
    );
    console.log(`  each keystroke            ${keys.map((k) => k.toFixed(0)).join(', ')} ms`);
    await page.run(() => dbClear());
  }
} finally {
  await page.close();
}
