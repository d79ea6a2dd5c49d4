import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

const AREAS = ['app', 'search', 'nav', 'create', 'open', 'fm', 'pdf', 'details', 'activity', 'status', 'error', 'window', 'modal', 'unlock', 'drag', 'recents'];

test('the table has 157 Italian keys and the same plus "recents.title" in English', async () => {
  const shape = await page.run(() => ({
    languages: Object.keys(translations),
    it: Object.keys(translations.it),
    en: Object.keys(translations.en),
    emptyTexts: Object.entries(translations).flatMap(([lang, table]) =>
      Object.entries(table).filter(([, text]) => typeof text !== 'string' || text === '').map(([key]) => `${lang}:${key}`)),
  }));
  assert.deepEqual(shape.languages, ['it', 'en']);
  assert.equal(shape.it.length, 157);
  assert.equal(shape.en.length, 158);
  assert.deepEqual(shape.en.filter((key) => !shape.it.includes(key)), ['recents.title']);
  assert.deepEqual(shape.it.filter((key) => !shape.en.includes(key)), []);
  assert.deepEqual(shape.emptyTexts, []);
  const keyForm = new RegExp(`^(${AREAS.join('|')})\\.[a-z][A-Za-z0-9]*$`);
  assert.deepEqual(shape.en.filter((key) => !keyForm.test(key)), []);
});

test('both languages of a key hold the same placeholders, and only the four known names', async () => {
  const placeholders = await page.run(() => {
    const names = (text) => (text.match(/\{[^{}]*\}/g) || []).sort().join(' ');
    return Object.keys(translations.it).map((key) => [key, names(translations.it[key]), names(translations.en[key])]);
  });
  for (const [key, it, en] of placeholders) {
    assert.equal(it, en, key);
    for (const name of it.split(' ').filter(Boolean)) assert.match(name, /^\{(n|file|old|new)\}$/, key);
  }
  const withPlaceholders = placeholders.filter(([, it]) => it).map(([key]) => key).sort();
  assert.deepEqual(withPlaceholders, ['activity.created', 'activity.deleted', 'activity.imported', 'activity.opened',
    'activity.renamed', 'fm.importSuccess', 'fm.importTooLarge', 'fm.opensLeft', 'status.keeping', 'status.saving', 'unlock.text']);
});

test('texts keep their accents, arrows, middle dot and emoji exactly', async () => {
  const cases = [
    ['it', 'app.version', 'Desktop · v2.0'],
    ['it', 'nav.activity', 'Attività'],
    ['it', 'fm.sortSizeDesc', 'Dimensione ↓'],
    ['en', 'fm.sortSizeAsc', 'Size ↑'],
    ['it', 'pdf.badge', '📄 PDF protetto'],
    ['en', 'details.shareBadge', '🔗 Share link'],
    ['it', 'details.noVaultText', "L'anteprima del vault apparirà qui dopo la creazione."],
    ['it', 'create.expiryClamped', 'La scadenza superava 24 ore ed è stata riportata al massimo consentito.'],
    ['it', 'modal.confirm', 'Confirma'],
    ['en', 'open.errorWrongPassword', 'Wrong password or corrupted file.'],
    ['it', 'fm.subtitle', 'I vault salvati su questo dispositivo. Apri, rinomina, esporta o elimina senza dover ritrovare il file .vault.'],
  ];
  const got = await page.run((cases) => cases.map(([lang, key]) => translations[lang][key]), cases);
  assert.deepEqual(got, cases.map(([, , text]) => text));
});

test('lookups fall back to Italian, then to the key, and fill placeholders literally', async () => {
  const cases = [
    // [lang, key, values, expected]
    ['it', 'recents.title', undefined, 'recents.title'],
    ['en', 'recents.title', undefined, 'Recent vaults'],
    ['en', 'no.suchKey', undefined, 'no.suchKey'],
    ['de', 'create.success', undefined, 'Vault creato con successo.'],
    ['de', 'recents.title', undefined, 'recents.title'],
    ['__proto__', 'create.success', undefined, 'Vault creato con successo.'],
    ['it', 'constructor', undefined, 'constructor'],
    ['en', 'fm.opensLeft', { n: 1 }, '1 opens left'],
    ['it', 'fm.opensLeft', { n: 1 }, '1 aperture rimaste'],
    ['en', 'fm.importSuccess', { n: 12 }, '12 vaults imported into the file manager.'],
    ['en', 'unlock.text', undefined, 'Vault: {file}'],
    ['it', 'unlock.text', {}, 'Vault: {file}'],
    ['en', 'unlock.text', { other: 'x' }, 'Vault: {file}'],
    ['en', 'activity.renamed', { old: 'a {new} b', new: 'c' }, 'Renamed a {new} b to c'],
    ['en', 'activity.renamed', { new: 'c', old: 'a {new} b' }, 'Renamed a {new} b to c'],
    ['en', 'activity.renamed', { old: '$& $1 $$ $` $\'', new: '$<x>' }, "Renamed $& $1 $$ $` $' to $<x>"],
    ['it', 'activity.renamed', { old: 'x' }, 'Rinominato x in {new}'],
    ['en', 'unlock.text', { file: '' }, 'Vault: '],
    ['en', 'unlock.text', { file: '<b>&amp;</b>' }, 'Vault: <b>&amp;</b>'],
  ];
  const got = await page.run((cases) => cases.map(([lang, key, values]) => tLang(lang, key, values)), cases);
  assert.deepEqual(got, cases.map((c) => c[3]));
});

test('t follows currentLang, which comes from "vault-lang" with Italian as the default', async () => {
  const cases = [
    // [stored value or null, expected currentLang, expected t('create.success')]
    [null, 'it', 'Vault creato con successo.'],
    ['', 'it', 'Vault creato con successo.'],
    ['en', 'en', 'Vault created successfully.'],
    ['it', 'it', 'Vault creato con successo.'],
    ['fr', 'fr', 'Vault creato con successo.'],
  ];
  try {
    for (const [stored, lang, text] of cases) {
      await page.run((stored) => {
        localStorage.clear();
        if (stored !== null) localStorage.setItem('vault-lang', stored);
      }, stored);
      await page.reload();
      const got = await page.run(() => [currentLang, t('create.success')]);
      assert.deepEqual(got, [lang, text], `stored ${JSON.stringify(stored)}`);
    }
  } finally {
    await page.run(() => localStorage.clear());
  }
});
