// The file manager in WebKitGTK with 500 small stored vaults: the time of one drawing, and
// the time from a real keystroke in the search box to the redrawn grid (goal: under 100 ms).
import { By } from 'selenium-webdriver';
import { openPage } from '../../tests/page/harness.mjs';
import { median } from './web-memory.mjs';

const VAULTS = 500;
const DRAWS = 10;
const TERM = 'report-1';

const page = await openPage();
try {
  await page.run(async (count) => {
    await dbClear();
    for (let i = 0; i < count; i++) {
      const name = `${i % 2 ? 'report' : 'photo'}-${i}.pdf`;
      await dbPut({
        version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: 256, id: crypto.randomUUID(),
        fileName: name, mimeType: 'application/pdf', size: 1000 + i,
        createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
        expiresAt: i % 3 ? null : new Date(Date.now() + 3600e3).toISOString(), maxOpens: i % 5, openCount: i % 2,
        salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iv: 'AAAAAAAAAAAAAAAA', ciphertext: 'A'.repeat(200),
        displayName: name, savedAt: new Date().toISOString(),
      });
    }
    switchView('filemanager');
  }, VAULTS);

  const draws = await page.run(async (rounds) => {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const started = performance.now();
      await renderFileManager();
      times.push(performance.now() - started);
    }
    return times;
  }, DRAWS);

  // Each keystroke's time runs from its keydown to the first grid replacement after it,
  // plus the next frame, so that layout and paint of the new cards count too.
  await page.run(() => {
    window.benchKeys = [];
    const grid = document.getElementById('fmGrid');
    document.getElementById('fmSearch').addEventListener('keydown', () => window.benchKeys.push({ down: performance.now() }), true);
    new MutationObserver(() => {
      const last = window.benchKeys.at(-1);
      if (last && !last.drawn) {
        last.drawn = true;
        requestAnimationFrame(() => { last.ms = performance.now() - last.down; });
      }
    }).observe(grid, { childList: true });
  });
  const search = await page.driver.findElement(By.id('fmSearch'));
  for (const ch of TERM) {
    await search.sendKeys(ch);
    await page.run(() => new Promise((resolve) => {
      const poll = () => (window.benchKeys.at(-1)?.ms !== undefined ? resolve() : setTimeout(poll, 5));
      poll();
    }));
  }
  const keys = await page.run(() => window.benchKeys.map((k) => k.ms));
  const cards = await page.run(() => document.querySelectorAll('#fmGrid .win-fm-card').length);
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`file manager: ${VAULTS} small vaults`);
  console.log(`  renderFileManager         ${ms(median(draws))} median of ${DRAWS} (min ${ms(Math.min(...draws))}, max ${ms(Math.max(...draws))})`);
  console.log(`  keystroke to redrawn grid ${ms(median(keys))} median of ${keys.length} (max ${ms(Math.max(...keys))}; "${TERM}" leaves ${cards} cards; goal < 100 ms)`);

  // What the drawing costs when dates come from one cached Intl.DateTimeFormat per locale
  // instead of a toLocaleString call (a new formatter) per date.
  const cachedDraws = await page.run(async (rounds) => {
    const formats = new Map();
    const plain = window.formatDate;
    window.formatDate = (value) => {
      const locale = currentLang === 'en' ? 'en-US' : 'it-IT';
      if (!formats.has(locale)) {
        formats.set(locale, new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' }));
      }
      const date = new Date(value);
      return Number.isNaN(date.getTime()) ? String(date) : formats.get(locale).format(date);
    };
    const times = [];
    try {
      for (let i = 0; i < rounds; i++) {
        const started = performance.now();
        await renderFileManager();
        times.push(performance.now() - started);
      }
    } finally {
      window.formatDate = plain;
    }
    return times;
  }, DRAWS);
  console.log(`  renderFileManager, cached date formatter ${ms(median(cachedDraws))} median of ${DRAWS}`);
  await page.run(() => dbClear());
} finally {
  await page.close();
}
