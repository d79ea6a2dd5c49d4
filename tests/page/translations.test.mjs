// The interface language read from local storage at start-up; the table and its lookup are
// tested in node (tests/unit/texts.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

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
