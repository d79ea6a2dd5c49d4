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
    version: 1, format: 'drevanto-web', algorithm: 'AES-GCM', keyLength: 192, id: '3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
    fileName: 'notes.txt', mimeType: 'text/plain', size: 1048576, createdAt: '2026-03-14T09:26:53.000Z',
    expiresAt: null, maxOpens: 0, openCount: 0, salt: 's', iv: 'i', ciphertext: 'c', ...vault,
  },
  password: 'correct horse battery',
  link: 'http://127.0.0.1/index.html?v=3f1c2a9e-8d4b-4c1a-9e7f-0a1b2c3d4e5f',
  ...extra,
});

// Builds the recap in the page in the given PDF language and writes it to a temporary file.
let counter = 0;
async function renderRecap(r, pdfLang) {
  const base64 = await page.run((r, pdfLang) => {
    pdfLangOverride = pdfLang;
    const bytes = new Uint8Array(buildVaultRecapPdf(r).output('arraybuffer'));
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  }, r, pdfLang);
  const file = path.join(tmp, `recap-${counter++}.pdf`);
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  return file;
}
const pdfText = (file) => execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
const pdfPages = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
const lines = (text) => text.split('\n').map((l) => l.trim().replace(/\s{2,}/g, ' | ')).filter(Boolean);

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
  assert.match(created, /^14\/03\/2026, /);
});

test('the Italian recap, also for any PDF language other than "en", with its empty-value words', async () => {
  const r = recap({ fileName: '', mimeType: '' });
  for (const lang of ['it', 'de']) {
    const text = lines(pdfText(await renderRecap(r, lang)));
    assert.deepEqual(text.slice(0, 6), [
      'Vault Recap',
      'Genera un PDF con password, link e regole di apertura del vault.',
      'Contiene la password del vault. Conserva questo PDF in un posto sicuro.',
      'Scadenza massima consentita: 1 giorno.',
      'File protetto',
      'Nome | vault',
    ], lang);
    for (const line of ['Tipo | application/octet-stream', 'Regole di sicurezza', 'Scadenza | Nessuna', 'Aperture | Illimitate', 'Sicurezza | AES-192-GCM', 'Accesso e condivisione', 'Password | correct horse battery']) {
      assert.ok(text.includes(line), `${lang}: ${line}`);
    }
    assert.ok(text.some((l) => l.startsWith('ID vault | ')) && text.some((l) => l.startsWith('Link condivisione | ')));
  }
  const en = lines(pdfText(await renderRecap(r, 'en')));
  assert.ok(en.includes('Expiration | None') && en.includes('Opens | Unlimited'));
});

test('values are cut to their first 80 characters', async () => {
  const password = 'P'.repeat(80) + 'QQQQQQQQQQQQQQQQQQQQ';
  const link = 'http://127.0.0.1/index.html?v=' + 'x'.repeat(50) + 'ZZZZZZZZZZ';
  const text = pdfText(await renderRecap(recap({}, { password, link }), 'en'));
  assert.ok(text.includes('P'.repeat(80)) && !text.includes('Q'));
  assert.ok(text.includes(link.slice(0, 80)) && !text.includes('Z'));
});

test('the drawing follows the recap geometry', async () => {
  const file = await renderRecap(recap(), 'en');
  const html = execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
  const words = [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)<\/word>/g)]
    .map(([, x, yMin, yMax, w]) => ({ x: Number(x), yMin: Number(yMin), yMax: Number(yMax), w }));
  const first = (w) => words.find((word) => word.w === w);
  const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1.5, `${what}: ${a} vs ${b}`);
  near(first('Vault').x, 62, 'title x');
  near(first('Generate').x, 62, 'subtitle x');
  near(first('Contains').x, 58, 'warning x');
  near(first('Protected').x, 42, 'section x');
  near(first('Name').x, 52, 'label x');
  near(first('notes.txt').x, 192, 'value x');
  // Rows 34 points apart, sections 18 below their title, 10 more between sections.
  const labels = ['Name', 'Type', 'Size', 'Created', 'Expiration', 'Opens', 'Security', 'ID', 'Password', 'Share'].map((w) => first(w).yMax);
  const steps = labels.slice(1).map((y, i) => Math.round(y - labels[i]));
  assert.deepEqual(steps, [34, 34, 34, 62, 34, 34, 34, 62, 34]);
  // The page is A4 portrait.
  assert.match(execFileSync('pdfinfo', [file], { encoding: 'utf8' }), /Page size:\s+595\.28 x 841\.89 pts \(A4\)/);
});

test('the recap draws the header, warning and row boxes in their colours', async () => {
  const ops = await page.run((r) => {
    pdfLangOverride = 'en';
    const calls = [];
    const doc = buildVaultRecapPdf(r);
    return doc.output();
  }, recap());
  const fills = [...ops.matchAll(/^([\d.]+) ([\d.]+) ([\d.]+) rg$/gm)].map((m) => m.slice(1, 4).map((v) => Math.round(Number(v) * 255)).join(','));
  const distinct = fills.filter((c, i) => c !== fills[i - 1]);
  assert.deepEqual(distinct.slice(0, 3), ['0,120,212', '255,255,255', '255,247,237']);
  assert.ok(distinct.includes('154,52,18') && distinct.includes('248,250,252') && distinct.includes('71,85,105') && distinct.includes('17,24,39'));
});

test('file names fold unsafe runs, keep 48 characters and end in -recap.pdf', async () => {
  const cases = [
    ['notes.txt', 'notes.txt-recap.pdf'],
    ['Quarterly report 2024 - final version with all annexes.pdf', 'Quarterly-report-2024---final-version-with-all-a-recap.pdf'],
    ['', 'vault-recap.pdf'],
    ['../../etc/<passwd>', '..-..-etc-passwd--recap.pdf'],
  ];
  const names = await page.run((cases) => cases.map(([n]) => recapPdfFileName(n)), cases);
  assert.deepEqual(names, cases.map(([, want]) => want));
});

test('both buttons save the last recap through the library download; without the library a toast says so', async () => {
  const saved = await page.run((r) => {
    const calls = [];
    const realSave = window.jspdf.jsPDF.API.save;
    window.jspdf.jsPDF.API.save = function (name) { calls.push(name); return this; };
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
  }, recap({ fileName: 'Quarterly report.pdf' }));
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
  const read = () => page.run(() => ({
    ready: document.getElementById('pdfRecapCard').classList.contains('is-ready'),
    disabled: document.getElementById('downloadRecapPdfBtn2').disabled,
    title: document.getElementById('pdfRecapFile').textContent,
    text: document.getElementById('pdfRecapDetails').textContent,
  }));
  await page.run((r) => { currentLang = 'it'; updatePdfRecapCard(r); }, recap({ maxOpens: 5 }));
  assert.deepEqual(await read(), { ready: true, disabled: false, title: 'PDF: notes.txt', text: '1.00 MB · Nessuna · 5 max' });
  const expiring = recap({ expiresAt: '2026-03-15T09:26:53.000Z' });
  await page.run((r) => updatePdfRecapCard(r), expiring);
  const formatted = await page.run((iso) => formatDate(iso), expiring.vault.expiresAt);
  assert.equal((await read()).text, `1.00 MB · ${formatted} · Illimitate`);
  await page.run(() => updatePdfRecapCard(null));
  assert.deepEqual(await read(), {
    ready: false, disabled: true, title: 'Recap pronto dopo la creazione',
    text: 'Crea un vault per generare un PDF con password, link e regole di apertura.',
  });
});

test('the PDF language: stored at once when picked, read at start, defaulting to the interface language', async () => {
  await page.run(() => { localStorage.clear(); localStorage.setItem('vault-lang', 'en'); });
  await page.reload();
  assert.deepEqual(await page.run(() => [pdfLangOverride, document.getElementById('pdfLanguage').value, localStorage.getItem('vault-pdf-lang')]), ['en', 'en', null]);
  await page.run(() => switchView('pdf'));
  await page.driver.findElement(By.css('#pdfLanguage option[value="it"]')).click();
  assert.deepEqual(await page.run(() => [pdfLangOverride, localStorage.getItem('vault-pdf-lang')]), ['it', 'it']);
  await page.run(() => localStorage.setItem('vault-pdf-lang', 'fr'));
  await page.reload();
  assert.deepEqual(await page.run(() => [pdfLangOverride, document.getElementById('pdfLanguage').selectedIndex]), ['fr', -1]);
  await page.run(() => localStorage.clear());
  await page.reload();
});
