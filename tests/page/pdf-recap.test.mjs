// The PDF recap drawn by jsPDF in WebKitGTK, read back with poppler's pdftotext and pdfinfo.
import { test, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { openPage } from './harness.mjs';
import { installEffectSpies } from './page-spies.mjs';

let page;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drevanto-pdf-'));

before(async () => {
  page = await openPage();
});
after(() => page?.close());
beforeEach(() => page.run(installEffectSpies));

const recap = (vault = {}, extra = {}) => ({
  vault: {
    version: 1,
    format: 'drevanto-web',
    algorithm: 'AES-GCM',
    keyLength: 192,
    id: '3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
    fileName: 'notes.txt',
    mimeType: 'text/plain',
    size: 1048576,
    createdAt: '2026-03-14T09:26:53.000Z',
    expiresAt: null,
    maxOpens: 0,
    openCount: 0,
    salt: 's',
    iv: 'i',
    ciphertext: 'c',
    ...vault,
  },
  password: 'correct horse battery',
  link: 'http://127.0.0.1/index.html?v=3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
  ...extra,
});

// Builds the recap in the page in the given PDF language and writes it to a temporary file.
let counter = 0;
async function renderRecap(r, pdfLang) {
  const base64 = await page.run(
    (r, pdfLang) => {
      pdfLangOverride = pdfLang;
      const bytes = new Uint8Array(buildVaultRecapPdf(r).output('arraybuffer'));
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    },
    r,
    pdfLang,
  );
  const file = path.join(tmp, `recap-${counter++}.pdf`);
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  return file;
}
const pdfText = (file) => execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
const pdfPages = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
const lines = (text) =>
  text
    .split('\n')
    .map((l) => l.trim().replace(/\s{2,}/g, ' | '))
    .filter(Boolean);

test('the English recap prints the English texts with dates in the interface locale', async () => {
  const r = recap({ expiresAt: '2026-03-15T09:26:53.000Z', maxOpens: 3 });
  const [created, expires, size] = await page.run((r) => {
    currentLang = 'it';
    return [formatDate(r.vault.createdAt), formatDate(r.vault.expiresAt), formatBytes(r.vault.size)];
  }, r);
  const file = await renderRecap(r, 'en');
  assert.equal(pdfPages(file), 1);
  assert.deepEqual(lines(pdfText(file)), [
    'Vault Recap',
    'Generate a PDF with password, link and vault opening rules.',
    'Contains the vault password. Store this PDF safely.',
    'Maximum allowed expiration: 1 day.',
    'Protected file',
    'Name | notes.txt',
    'Type | text/plain',
    `Size | ${size}`,
    `Created | ${created}`,
    'Security rules',
    `Expiration | ${expires}`,
    'Opens | 3 max',
    'Security | AES-192-GCM',
    'Vault ID | 3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
    'Access and sharing',
    'Password | correct horse battery',
    'Share link | http://127.0.0.1/index.html?v=3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
  ]);
  assert.match(created, /^14\/0?3\/2026, /);
});

test('the Italian recap, also for any PDF language other than "en", with its empty-value words', async () => {
  const r = recap({ fileName: '', mimeType: '' });
  for (const lang of ['it', 'de']) {
    const text = lines(pdfText(await renderRecap(r, lang)));
    assert.deepEqual(
      text.slice(0, 6),
      [
        'Vault Recap',
        'Genera un PDF con password, link e regole di apertura del vault.',
        'Contiene la password del vault. Conserva questo PDF in un posto sicuro.',
        'Scadenza massima consentita: 1 giorno.',
        'File protetto',
        'Nome | vault',
      ],
      lang,
    );
    for (const line of [
      'Tipo | application/octet-stream',
      'Regole di sicurezza',
      'Scadenza | Nessuna',
      'Aperture | Illimitate',
      'Sicurezza | AES-192-GCM',
      'Accesso e condivisione',
      'Password | correct horse battery',
    ]) {
      assert.ok(text.includes(line), `${lang}: ${line}`);
    }
    assert.ok(text.some((l) => l.startsWith('ID vault | ')) && text.some((l) => l.startsWith('Link condivisione | ')));
  }
  const en = lines(pdfText(await renderRecap(r, 'en')));
  assert.ok(en.includes('Expiration | None') && en.includes('Opens | Unlimited'));
});

test('values are cut to their first 80 characters', async () => {
  // Narrow letters keep the whole printed value inside the page, where pdftotext reads it.
  const password = 'i'.repeat(80) + 'Q'.repeat(20);
  const link = 'http://127.0.0.1/?v=' + 'l'.repeat(60) + 'Z'.repeat(10);
  const text = pdfText(await renderRecap(recap({}, { password, link }), 'en'));
  assert.ok(text.includes('i'.repeat(80)) && !text.includes('Q'));
  assert.ok(text.includes(link.slice(0, 80)) && !text.includes('Z'));
});

test('a value of 79 or 80 characters prints whole and one of 81 loses its last', async () => {
  // The last character is the only "Q" in the recap, so it shows whether the cut took it.
  const cases = [
    [79, true],
    [80, true],
    [81, false],
  ];
  for (const [length, whole] of cases) {
    const password = 'i'.repeat(length - 1) + 'Q';
    const text = pdfText(await renderRecap(recap({}, { password }), 'en'));
    assert.ok(text.includes('i'.repeat(length - 1)), `${length} characters`);
    assert.equal(text.includes('Q'), whole, `${length} characters`);
  }
});

// Reads jsPDF's uncompressed content stream back into the texts and filled boxes it draws,
// in page coordinates (y from the top; a text's y is its baseline).
function readDrawing(pdf) {
  const pageHeight = 841.89;
  const round = (v) => Math.round(v * 100) / 100;
  const toRgb = (parts) => parts.map((v) => Math.round(Number(v) * 255));
  const fonts = { F1: 'normal', F2: 'bold' };
  const texts = [];
  const boxes = [];
  let colour = null;
  let font = null;
  let at = null;
  let path = [];
  for (const line of pdf.split('\n')) {
    let m;
    if ((m = /^([\d.]+) ([\d.]+) ([\d.]+) rg$/.exec(line))) colour = toRgb(m.slice(1));
    else if ((m = /^([\d.]+) g$/.exec(line))) colour = toRgb([m[1], m[1], m[1]]);
    else if ((m = /^\/(F\d+) ([\d.]+) Tf$/.exec(line))) font = [fonts[m[1]], Number(m[2])];
    else if ((m = /^([\d.-]+) ([\d.-]+) Td$/.exec(line))) at = [round(Number(m[1])), round(pageHeight - Number(m[2]))];
    else if ((m = /^\((.*)\) Tj$/.exec(line)))
      texts.push([...font, colour.join(','), ...at, m[1].replace(/\\(.)/g, '$1')]);
    else if (/^[\d. -]+ [mlc]$/.test(line)) path.push(...line.split(' ').slice(0, -1).map(Number));
    else if (line === 'f') {
      const xs = path.filter((_, i) => i % 2 === 0);
      const ys = path.filter((_, i) => i % 2 === 1).map((y) => pageHeight - y);
      // A rounded box starts its outline one corner radius in from its left edge.
      const radius = round(xs[0] - Math.min(...xs));
      boxes.push([
        colour.join(','),
        round(Math.min(...xs)),
        round(Math.min(...ys)),
        round(Math.max(...xs) - Math.min(...xs)),
        round(Math.max(...ys) - Math.min(...ys)),
        radius,
      ]);
      path = [];
    }
  }
  return { texts, boxes };
}

// Colours as jsPDF writes them: channels rounded to two decimals, so 248 reads back as 247.
const near = (got, want) => got.split(',').every((v, i) => Math.abs(Number(v) - want[i]) <= 1);

test('the drawing follows the recap geometry, fonts and colours exactly', async () => {
  const r = recap({ maxOpens: 3 });
  const { pdf, values } = await page.run((r) => {
    pdfLangOverride = 'en';
    return { pdf: buildVaultRecapPdf(r).output(), values: [formatBytes(r.vault.size), formatDate(r.vault.createdAt)] };
  }, r);
  const { texts, boxes } = readDrawing(pdf);
  const WHITE = [255, 255, 255],
    WARN = [154, 52, 18],
    INK = [17, 24, 39],
    LABEL = [71, 85, 105];
  const rows = [
    ['Name', 'notes.txt'],
    ['Type', 'text/plain'],
    ['Size', values[0]],
    ['Created', values[1]],
    ['Expiration', 'None'],
    ['Opens', '3 max'],
    ['Security', 'AES-192-GCM'],
    ['Vault ID', r.vault.id],
    ['Password', r.password],
    ['Share link', r.link],
  ];
  const rowYs = [263, 297, 331, 365, 427, 461, 495, 529, 591, 625];
  const expectedTexts = [
    ['bold', 22, WHITE, 62, 96, 'Vault Recap'],
    ['normal', 11, WHITE, 62, 120, 'Generate a PDF with password, link and vault opening rules.'],
    ['normal', 10, WARN, 58, 202, 'Contains the vault password. Store this PDF safely.'],
    ['normal', 10, WARN, 58, 216, 'Maximum allowed expiration: 1 day.'],
    ['bold', 13, INK, 42, 245, 'Protected file'],
    ...rows.slice(0, 4).flatMap(([l, v], i) => [
      ['bold', 9, LABEL, 52, rowYs[i] + 5, l],
      ['normal', 9, INK, 192, rowYs[i] + 5, v],
    ]),
    ['bold', 13, INK, 42, 409, 'Security rules'],
    ...rows.slice(4, 8).flatMap(([l, v], i) => [
      ['bold', 9, LABEL, 52, rowYs[i + 4] + 5, l],
      ['normal', 9, INK, 192, rowYs[i + 4] + 5, v],
    ]),
    ['bold', 13, INK, 42, 573, 'Access and sharing'],
    ...rows.slice(8).flatMap(([l, v], i) => [
      ['bold', 9, LABEL, 52, rowYs[i + 8] + 5, l],
      ['normal', 9, INK, 192, rowYs[i + 8] + 5, v],
    ]),
  ];
  assert.equal(texts.length, expectedTexts.length);
  texts.forEach(([font, size, colour, x, y, text], i) => {
    const [wFont, wSize, wColour, wx, wy, wText] = expectedTexts[i];
    assert.deepEqual([font, size, x, y, text], [wFont, wSize, wx, wy, wText], `text ${i}`);
    assert.ok(near(colour, wColour), `colour of ${text}: ${colour}`);
  });
  const B = 511.28;
  const expectedBoxes = [
    [[0, 120, 212], 42, 60, B, 90, 12],
    [[255, 247, 237], 42, 180, B, 45, 8],
    ...rowYs.map((y) => [[248, 250, 252], 42, y - 10, B, 28, 5]),
  ];
  assert.equal(boxes.length, expectedBoxes.length);
  boxes.forEach(([colour, ...box], i) => {
    const [wColour, ...wBox] = expectedBoxes[i];
    assert.deepEqual(box, wBox, `box ${i}`);
    assert.ok(near(colour, wColour), `colour of box ${i}: ${colour}`);
  });
});

test('file names fold unsafe runs, keep 48 characters and end in -recap.pdf', async () => {
  const cases = [
    ['notes.txt', 'notes.txt-recap.pdf'],
    [
      'Quarterly report 2024 - final version with all annexes.pdf',
      'Quarterly-report-2024---final-version-with-all-a-recap.pdf',
    ],
    ['', 'vault-recap.pdf'],
    ['n'.repeat(47), `${'n'.repeat(47)}-recap.pdf`],
    ['n'.repeat(48), `${'n'.repeat(48)}-recap.pdf`],
    ['n'.repeat(49), `${'n'.repeat(48)}-recap.pdf`],
    ['../../etc/<passwd>', '..-..-etc-passwd--recap.pdf'],
  ];
  const names = await page.run((cases) => cases.map(([n]) => recapPdfFileName(n)), cases);
  assert.deepEqual(
    names,
    cases.map(([, want]) => want),
  );
});

test('both buttons save the last recap through the library download; without the library a toast says so', async () => {
  const saved = await page.run(
    (r) => {
      const calls = [];
      const realSave = window.jspdf.jsPDF.API.save;
      window.jspdf.jsPDF.API.save = function (name) {
        calls.push(name);
        return this;
      };
      try {
        lastVaultRecap = r;
        updatePdfRecapCard(r);
        document.getElementById('downloadRecapPdfBtn').disabled = false;
        document.getElementById('downloadRecapPdfBtn').click();
        document.getElementById('downloadRecapPdfBtn2').click();
        lastVaultRecap = null;
        downloadVaultRecapPdf(null);
      } finally {
        window.jspdf.jsPDF.API.save = realSave;
      }
      return { calls, events: window.__events };
    },
    recap({ fileName: 'Quarterly report.pdf' }),
  );
  assert.deepEqual(saved, { calls: ['Quarterly-report.pdf-recap.pdf', 'Quarterly-report.pdf-recap.pdf'], events: [] });

  const missing = await page.run((r) => {
    const lib = window.jspdf;
    window.jspdf = undefined;
    try {
      downloadVaultRecapPdf(r);
    } finally {
      window.jspdf = lib;
    }
    return window.__events.map((e) => [e.kind, e.message, e.type]);
  }, recap());
  assert.deepEqual(missing, [['toast', 'jsPDF not available', 'error']]);
});

test('the recap card shows the last recap and enables its button; null empties it', async () => {
  const read = () =>
    page.run(() => ({
      ready: document.getElementById('pdfRecapCard').classList.contains('is-ready'),
      disabled: document.getElementById('downloadRecapPdfBtn2').disabled,
      title: document.getElementById('pdfRecapFile').textContent,
      text: document.getElementById('pdfRecapDetails').textContent,
    }));
  await page.run(
    (r) => {
      currentLang = 'it';
      updatePdfRecapCard(r);
    },
    recap({ maxOpens: 5 }),
  );
  assert.deepEqual(await read(), {
    ready: true,
    disabled: false,
    title: 'PDF: notes.txt',
    text: '1.00 MB · Nessuna · 5 max',
  });
  const expiring = recap({ expiresAt: '2026-03-15T09:26:53.000Z' });
  await page.run((r) => updatePdfRecapCard(r), expiring);
  const formatted = await page.run((iso) => formatDate(iso), expiring.vault.expiresAt);
  assert.equal((await read()).text, `1.00 MB · ${formatted} · Illimitate`);
  await page.run(() => updatePdfRecapCard(null));
  assert.deepEqual(await read(), {
    ready: false,
    disabled: true,
    title: 'Recap pronto dopo la creazione',
    text: 'Crea un vault per generare un PDF con password, link e regole di apertura.',
  });
});

test('the PDF language: stored at once when picked, read at start, defaulting to the interface language', async () => {
  await page.run(() => {
    localStorage.clear();
    localStorage.setItem('vault-lang', 'en');
  });
  await page.reload();
  assert.deepEqual(
    await page.run(() => [
      pdfLangOverride,
      document.getElementById('pdfLanguage').value,
      localStorage.getItem('vault-pdf-lang'),
    ]),
    ['en', 'en', null],
  );
  await page.run(() => switchView('pdf'));
  await page.driver.findElement(By.css('#pdfLanguage option[value="it"]')).click();
  assert.deepEqual(await page.run(() => [pdfLangOverride, localStorage.getItem('vault-pdf-lang')]), ['it', 'it']);
  await page.run(() => localStorage.setItem('vault-pdf-lang', 'fr'));
  await page.reload();
  assert.deepEqual(await page.run(() => [pdfLangOverride, document.getElementById('pdfLanguage').selectedIndex]), [
    'fr',
    -1,
  ]);
  // An empty text is a stored value too, not a missing one.
  await page.run(() => {
    localStorage.setItem('vault-pdf-lang', '');
    localStorage.setItem('vault-lang', 'en');
  });
  await page.reload();
  assert.deepEqual(await page.run(() => [pdfLangOverride, document.getElementById('pdfLanguage').selectedIndex]), [
    '',
    -1,
  ]);
  await page.run(() => localStorage.clear());
  await page.reload();
});
