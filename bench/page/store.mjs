// The page database in WebKitGTK with 200 stored vaults of 1 MB each: the time of filling
// it, of one dbGetAll, of the file manager's first reading of the store (one cursor pass, as
// after a start) and of one later drawing, with the web process's peak memory growth.
import { openPage } from '../../tests/page/harness.mjs';
import { measureWebMemory, mib, median } from '../web-memory.mjs';

const VAULTS = 200;
const CIPHERTEXT_CHARS = 1 << 20;
const ROUNDS = 3;

const page = await openPage();
try {
  const fillMs = await page.run(
    async (count, chars) => {
      await dbClear();
      // Distinct Base64-like texts, so no two records share storage.
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
      const block = new Uint8Array(chars);
      const started = performance.now();
      for (let i = 0; i < count; i++) {
        crypto.getRandomValues(block.subarray(0, 65536));
        let text = '';
        for (let j = 0; j < 65536; j++) text += alphabet[block[j] & 63];
        const ciphertext = text.repeat(chars / 65536 - 1) + text.slice(0, 65536 - 8) + String(i).padStart(8, '0');
        await dbPut({
          version: 1,
          format: 'drevanto-web',
          algorithm: 'AES-GCM',
          keyLength: 256,
          id: `bench-${String(i).padStart(4, '0')}`,
          fileName: `file-${i}.bin`,
          mimeType: 'application/octet-stream',
          size: chars * 0.75,
          createdAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
          expiresAt: null,
          maxOpens: 0,
          openCount: 0,
          salt: 'AAAAAAAAAAAAAAAAAAAAAA==',
          iv: 'AAAAAAAAAAAAAAAA',
          ciphertext,
          displayName: `file-${i}.bin`,
          savedAt: new Date().toISOString(),
        });
      }
      return performance.now() - started;
    },
    VAULTS,
    CIPHERTEXT_CHARS,
  );

  const timeIn = (fnSource) =>
    page.run(async (src) => {
      const fn = new Function(`return (${src})`)();
      const started = performance.now();
      await fn();
      return performance.now() - started;
    }, fnSource);

  const getAll = [];
  const firstRead = [];
  const draw = [];
  let getAllPeak = 0;
  let firstReadPeak = 0;
  let drawPeak = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const a = await measureWebMemory(() =>
      timeIn(
        'async () => { const all = await dbGetAll(); if (all.length !== 200) throw new Error(String(all.length)); }',
      ),
    );
    getAll.push(a.result);
    getAllPeak = Math.max(getAllPeak, a.peakGrowth);
    const f = await measureWebMemory(() => timeIn('() => { vaultSummaries = null; return renderFileManager(); }'));
    firstRead.push(f.result);
    firstReadPeak = Math.max(firstReadPeak, f.peakGrowth);
    const d = await measureWebMemory(() => timeIn('() => renderFileManager()'));
    draw.push(d.result);
    drawPeak = Math.max(drawPeak, d.peakGrowth);
  }
  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  console.log(`store: ${VAULTS} vaults of ${CIPHERTEXT_CHARS / (1 << 20)} MB ciphertext text`);
  console.log(`  fill (200 dbPut)          ${s(fillMs)}`);
  console.log(
    `  dbGetAll                  ${s(median(getAll))} (median of ${ROUNDS}; ${getAll.map(s).join(', ')}), peak growth ${mib(getAllPeak)}`,
  );
  console.log(
    `  first drawing (reading)   ${s(median(firstRead))} (median of ${ROUNDS}; ${firstRead.map(s).join(', ')}), peak growth ${mib(firstReadPeak)}`,
  );
  console.log(
    `  renderFileManager         ${s(median(draw))} (median of ${ROUNDS}; ${draw.map(s).join(', ')}), peak growth ${mib(drawPeak)}`,
  );
  await page.run(() => dbClear());
} finally {
  await page.close();
}
