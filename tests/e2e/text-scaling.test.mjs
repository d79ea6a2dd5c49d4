// A desktop with its text scaled by 1.5: GDK's font resolution (Xft/DPI, which the desktop's
// text-scaling-factor sets, times GDK_DPI_SCALE, which stands in for it here) reaches the page
// as the engine's zoom, and at 800x600 no text of any view is cut off, in either language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, tempDir } from './app.mjs';
import { storedRecord } from '../page/page-spies.mjs';

let app;
before(async () => {
  app = await startApp({ dataHome: tempDir('scaled'), env: { GDK_DPI_SCALE: '1.5' } });
});
after(() => app?.close());

// Runs in the page: each laid-out text that a box which does not scroll cuts off, or that
// the window cuts off, as its text and the box.
function cutOffTexts() {
  const cut = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.trim();
    if (!text || node.parentElement.closest('svg, option, [aria-hidden="true"]')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = range.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const outside = (r) =>
      box.left < r.left - 0.5 || box.right > r.right + 0.5 || box.top < r.top - 0.5 || box.bottom > r.bottom + 0.5;
    let scrolls = false;
    for (let el = node.parentElement; el && el !== document.body; el = el.parentElement) {
      const style = getComputedStyle(el);
      if (/(auto|scroll)/.test(style.overflowX + style.overflowY)) {
        scrolls = true;
        break;
      }
      if (/(hidden|clip)/.test(style.overflowX + style.overflowY) && outside(el.getBoundingClientRect())) {
        cut.push(`${text} (in .${el.className.split(' ')[0]})`);
        break;
      }
    }
    if (!scrolls && outside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }))
      cut.push(`${text} (by the window)`);
  }
  return cut;
}

test('a text factor of 1.5 reaches the page, and at 800x600 nothing is cut off', async () => {
  const viewport = await app.run(() => [innerWidth, innerHeight]);
  assert.deepEqual(viewport, [533, 400], 'the page is laid out at 800x600 divided by 1.5');
  await app.run(
    (record) => dbPut(record),
    storedRecord('scaled-card', {
      displayName: 'A vault with a rather long name to see it wrap.pdf',
      maxOpens: 3,
      expiresAt: new Date(Date.now() + 3600e3).toISOString(),
    }),
  );
  const scenes = {
    create: () => switchView('create'),
    open: () => switchView('open'),
    filemanager: () => switchView('filemanager'),
    pdf: () => switchView('pdf'),
    activity: () => switchView('activity'),
    'card menu': () => {
      switchView('filemanager');
      const button = document.querySelector('#fmGrid [data-role="menu"]');
      const rect = button.getBoundingClientRect();
      openFmContextMenu(rect.left, rect.bottom + 4, 'scaled-card');
    },
    'password dialog': () =>
      passwordModal({
        title: t('unlock.title'),
        text: t('unlock.text', { file: 'notes.txt' }),
        placeholder: t('unlock.placeholder'),
      }),
    toasts: () => {
      toast(t('create.tooLargeToKeep'), 'info');
      toast(t('fm.importError'), 'error');
    },
  };
  for (const lang of ['it', 'en']) {
    for (const [scene, show] of Object.entries(scenes)) {
      const cut = await app.run(
        async (lang, showSrc, measureSrc) => {
          closeModal();
          closeContextMenu();
          document.getElementById('toastRoot').innerHTML = '';
          if (currentLang !== lang) toggleLanguage();
          await renderFileManager();
          new Function(`return (${showSrc})()`)();
          // Toasts slide in over 0.15 s: measure where they come to rest.
          await new Promise((resolve) => requestAnimationFrame(resolve));
          await Promise.all(
            document
              .getAnimations()
              .filter((a) => a instanceof CSSAnimation)
              .map((a) => a.finished.catch(() => {})),
          );
          return new Function(`return (${measureSrc})`)()();
        },
        lang,
        show.toString(),
        cutOffTexts.toString(),
      );
      assert.deepEqual(cut, [], `${scene} in ${lang}`);
    }
  }
  await app.run(() => {
    closeModal();
    closeContextMenu();
    if (currentLang !== 'it') toggleLanguage();
  });
});
