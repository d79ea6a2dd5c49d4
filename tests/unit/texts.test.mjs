// The interface texts: the table in both languages and the lookup with its fallbacks.
// (The language read from storage at start-up is tested in WebKit.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tLang, translations } from './page-modules.mjs';

// The areas a key's first part names.
const AREAS = 'app search nav create open fm pdf details activity status error window modal unlock drag recents';

test('the table has 158 Italian keys and the same plus "recents.title" in English', () => {
  const it = Object.keys(translations.it);
  const en = Object.keys(translations.en);
  assert.deepEqual(Object.keys(translations), ['it', 'en']);
  assert.equal(it.length, 158);
  assert.equal(en.length, 159);
  assert.deepEqual(
    en.filter((key) => !it.includes(key)),
    ['recents.title'],
  );
  assert.deepEqual(
    it.filter((key) => !en.includes(key)),
    [],
  );
  const emptyTexts = Object.entries(translations).flatMap(([lang, table]) =>
    Object.entries(table)
      .filter(([, text]) => typeof text !== 'string' || text === '')
      .map(([key]) => `${lang}:${key}`),
  );
  assert.deepEqual(emptyTexts, []);
  const keyForm = new RegExp(`^(${AREAS.replaceAll(' ', '|')})\\.[a-z][A-Za-z0-9]*$`);
  assert.deepEqual(
    en.filter((key) => !keyForm.test(key)),
    [],
  );
});

test('both languages of a key hold the same placeholders, and only the four known names', () => {
  const names = (text) => (text.match(/\{[^{}]*\}/g) || []).sort().join(' ');
  const placeholders = Object.keys(translations.it).map((key) => [
    key,
    names(translations.it[key]),
    names(translations.en[key]),
  ]);
  for (const [key, it, en] of placeholders) {
    assert.equal(it, en, key);
    for (const name of it.split(' ').filter(Boolean)) assert.match(name, /^\{(n|file|old|new)\}$/, key);
  }
  const withPlaceholders = placeholders
    .filter(([, it]) => it)
    .map(([key]) => key)
    .sort();
  assert.deepEqual(withPlaceholders, [
    'activity.created',
    'activity.deleted',
    'activity.imported',
    'activity.opened',
    'activity.renamed',
    'fm.importSuccess',
    'fm.importTooLarge',
    'fm.opensLeft',
    'status.keeping',
    'status.saving',
    'unlock.text',
  ]);
});

test('texts keep their accents, arrows, middle dot and emoji exactly', () => {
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
    [
      'it',
      'fm.subtitle',
      'I vault salvati su questo dispositivo. Apri, rinomina, esporta o elimina senza dover ritrovare il file .vault.',
    ],
  ];
  assert.deepEqual(
    cases.map(([lang, key]) => translations[lang][key]),
    cases.map(([, , text]) => text),
  );
});

test('lookups fall back to Italian, then to the key, and fill placeholders literally', () => {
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
    ['en', 'activity.renamed', { old: "$& $1 $$ $` $'", new: '$<x>' }, "Renamed $& $1 $$ $` $' to $<x>"],
    ['it', 'activity.renamed', { old: 'x' }, 'Rinominato x in {new}'],
    ['en', 'unlock.text', { file: '' }, 'Vault: '],
    ['en', 'unlock.text', { file: '<b>&amp;</b>' }, 'Vault: <b>&amp;</b>'],
  ];
  assert.deepEqual(
    cases.map(([lang, key, values]) => tLang(lang, key, values)),
    cases.map((c) => c[3]),
  );
});

// A text left untranslated reads as Italian in the English interface: only these names are
// the same in both.
test('every English text differs from its Italian one but for a few names', () => {
  const sameInBoth = Object.keys(translations.it).filter((key) => translations.it[key] === translations.en[key]);
  assert.deepEqual(sameInBoth, [
    'app.title',
    'app.name',
    'app.version',
    'nav.workspace',
    'nav.filemanager',
    'nav.pdf',
    'create.password',
    'create.pdfRecap',
    'open.password',
    'fm.title',
    'pdf.title',
    'unlock.text',
  ]);
});
