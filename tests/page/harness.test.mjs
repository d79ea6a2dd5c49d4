import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

test('the page loads its libraries from its own assets', async () => {
  const state = await page.run(() => ({
    jspdf: typeof window.jspdf?.jsPDF,
    title: document.title,
    lang: document.documentElement.lang,
    secure: window.isSecureContext,
  }));
  assert.deepEqual(state, { jspdf: 'function', title: 'Drevanto Desktop', lang: 'it', secure: true });
});
