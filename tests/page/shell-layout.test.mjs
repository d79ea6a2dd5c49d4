import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { setViewport } from './shell-helpers.mjs';

let page;
before(async () => {
  page = await openPage();
});
after(() => page?.close());

const shown = () => {
  const visible = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
  return {
    nav: visible('.win-nav'),
    search: visible('.win-search'),
    details: visible('.win-details'),
    columns: getComputedStyle(document.querySelector('.win-app')).gridTemplateColumns.split(' ').length,
    mainPadding: getComputedStyle(document.querySelector('.win-main')).paddingLeft,
    titleSize: getComputedStyle(document.querySelector('.win-view.is-active .win-page-title')).fontSize,
  };
};

test('the layout follows the viewport width at the two inclusive breakpoints', async () => {
  const cases = [
    { width: 1201, nav: true, search: true, details: true, columns: 3, mainPadding: '30px', titleSize: '26px' },
    { width: 1200, nav: true, search: true, details: false, columns: 2, mainPadding: '30px', titleSize: '26px' },
    { width: 1199, nav: true, search: true, details: false, columns: 2, mainPadding: '30px', titleSize: '26px' },
    { width: 801, nav: true, search: true, details: false, columns: 2, mainPadding: '30px', titleSize: '26px' },
    { width: 800, nav: false, search: false, details: false, columns: 1, mainPadding: '16px', titleSize: '22px' },
    { width: 799, nav: false, search: false, details: false, columns: 1, mainPadding: '16px', titleSize: '22px' },
  ];
  for (const { width, ...expected } of cases) {
    await setViewport(page, width, 700);
    assert.deepEqual(await page.run(shown), expected, `at ${width}px`);
  }
});

test('only the main area scrolls when a view grows taller than the window', async () => {
  await setViewport(page, 1300, 700);
  const state = await page.run(() => {
    const filler = document.createElement('div');
    filler.style.height = '5000px';
    document.querySelector('.win-view.is-active').appendChild(filler);
    const main = document.querySelector('.win-main');
    main.scrollTop = 1000;
    const result = {
      mainScrolled: main.scrollTop > 0,
      pageScroll: document.scrollingElement.scrollTop,
      titlebarTop: document.querySelector('.win-titlebar').getBoundingClientRect().top,
      statusbarBottom: Math.round(document.querySelector('.win-statusbar').getBoundingClientRect().bottom),
      height: window.innerHeight,
    };
    filler.remove();
    return result;
  });
  assert.deepEqual(state, {
    mainScrolled: true,
    pageScroll: 0,
    titlebarTop: 0,
    statusbarBottom: state.height,
    height: state.height,
  });
});

test('the dark theme changes the palette but keeps the fixed tints', async () => {
  const read = () => {
    const root = getComputedStyle(document.documentElement);
    const overlay = document.createElement('div');
    overlay.className = 'win-modal-overlay';
    const badge = document.createElement('span');
    badge.className = 'win-fm-badge is-danger';
    document.body.append(overlay, badge);
    const result = {
      accent: root.getPropertyValue('--win-accent').trim().toUpperCase(),
      text: root.getPropertyValue('--win-text').trim().toUpperCase(),
      radius: root.getPropertyValue('--win-radius-md').trim(),
      overlay: getComputedStyle(overlay).backgroundColor,
      dangerTint: getComputedStyle(badge).backgroundColor,
    };
    overlay.remove();
    badge.remove();
    return result;
  };
  const light = await page.run(read);
  await page.run(() => document.documentElement.setAttribute('data-theme', 'dark'));
  const dark = await page.run(read);
  await page.run(() => document.documentElement.removeAttribute('data-theme'));
  assert.deepEqual(light, {
    accent: '#0078D4',
    text: '#1A1A1A',
    radius: '6px',
    overlay: 'rgba(0, 0, 0, 0.45)',
    dangerTint: 'rgba(209, 52, 56, 0.1)',
  });
  assert.deepEqual(dark, { ...light, accent: '#60CDFF', text: '#FFFFFF' });
});

test('the palette has 30 properties of which the dark theme overrides 24', async () => {
  const counts = await page.run(() => {
    const declared = (selector) => {
      for (const rule of document.styleSheets[document.styleSheets.length - 1].cssRules) {
        if (rule.selectorText === selector) return [...rule.style].filter((name) => name.startsWith('--win-')).length;
      }
      return 0;
    };
    return { light: declared(':root'), dark: declared(':root[data-theme="dark"]') };
  });
  assert.deepEqual(counts, { light: 30, dark: 24 });
});

test('the floating layers stack in their order', async () => {
  const levels = await page.run(() => {
    const level = (cls) => {
      const el = document.createElement('div');
      el.className = cls;
      document.body.appendChild(el);
      const z = getComputedStyle(el).zIndex;
      el.remove();
      return Number(z);
    };
    return ['win-drag-overlay', 'win-modal-overlay', 'win-ctxmenu', 'win-toasts'].map(level);
  });
  assert.deepEqual(levels, [900, 1000, 1100, 1300]);
});
