// The palette's contrast in both themes, measured on the page as it is served: each text
// against the background it is drawn on (WCAG 2.1 AA: 4.5:1), each boundary a user must see
// against the colours on both of its sides (3:1). Colours with alpha are laid over what is
// beneath them, as the engine paints them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { storedRecord } from './page-spies.mjs';

const TEXT = 4.5;
const BOUNDARY = 3;

// [what, selector of the element measured, what is measured, minimum ratio]. "color" is a
// text against the element's own background; a border is measured against the backgrounds
// outside and inside the element; "track" is the slider's track against its ground; "accent"
// (the focus ring's colour) against the element's background.
const PAIRS = [
  ['text', '.win-view[data-view="create"] .win-page-title', 'color', TEXT],
  ['secondary text', '.win-view[data-view="create"] .win-page-subtitle', 'color', TEXT],
  ['tertiary text: breadcrumb', '.win-view[data-view="create"] .win-breadcrumb', 'color', TEXT],
  ['tertiary text: field hint', '#expiresAt + .win-field__hint', 'color', TEXT],
  ['tertiary text: card meta', '#fmGrid .win-fm-card__meta', 'color', TEXT],
  ['tertiary text: rail section', '.win-nav__section-label', 'color', TEXT],
  ['tertiary text: status bar', '.win-statusbar__item', 'color', TEXT],
  ['accent text: badge on a card', '#fmGrid .win-fm-badge', 'color', TEXT],
  ['accent text: slider value', '#securityLevelLabel', 'color', TEXT],
  ['label on accent: Crea vault', '#createVaultBtn', 'color', TEXT],
  ['label on accent: chosen chip', '.win-chip.is-active', 'color', TEXT],
  ['label on accent: card Apri', '#fmGrid [data-role="unlock"]', 'color', TEXT],
  ['label on accent: PDF Recap', '#downloadRecapPdfBtn2', 'color', TEXT],
  ['label on accent: dialog confirm', '#modalConfirmBtn', 'color', TEXT],
  ['success line', '.test-success-line', 'color', TEXT],
  ['error line', '.test-error-line', 'color', TEXT],
  ['boundary: text field', '#password', 'border-left-color', BOUNDARY],
  ['boundary: text field underline', '#password', 'border-bottom-color', BOUNDARY],
  ['boundary: search box', '.win-search', 'border-left-color', BOUNDARY],
  ['boundary: drop zone', '#dropzone', 'border-top-color', BOUNDARY],
  ['boundary: card', '#fmGrid .win-fm-card', 'border-top-color', BOUNDARY],
  ['boundary: chip', '.win-chip:not(.is-active)', 'border-top-color', BOUNDARY],
  ['boundary: slider track', '#securityLevel', 'track', BOUNDARY],
  ['boundary: focus ring', '.win-view[data-view="create"]', 'accent', BOUNDARY],
];

let page;
before(async () => {
  page = await openPage({ width: 1300, height: 800 });
  await page.run(async (record) => {
    await dbPut(record);
    await renderFileManager();
    document.getElementById('downloadRecapPdfBtn2').disabled = false;
    confirmModal({ title: 'x', text: 'y' });
    const view = document.querySelector('.win-view[data-view="create"]');
    view.insertAdjacentHTML(
      'beforeend',
      '<div class="win-status is-success test-success-line">ok</div><div class="win-status is-error test-error-line">no</div>',
    );
  }, storedRecord('contrast-card'));
});
after(() => page?.close());

// Runs in the page: the ratio of every pair in the current theme.
function measure(pairs) {
  const parse = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  // The colour an element's box shows: its background over its ancestors', over the window's.
  const backgroundOf = (el) => {
    const chain = [];
    for (let node = el; node; node = node.parentElement) chain.unshift(getComputedStyle(node).backgroundColor);
    return chain.reduce((under, color) => over(parse(color), under), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The engine gives no computed style of the track: its rule's colour, resolved in place.
  const trackColor = (slider) => {
    const rule = [...document.styleSheets]
      .flatMap((sheet) => [...sheet.cssRules])
      .find((r) => r.selectorText && r.selectorText.includes('::-webkit-slider-runnable-track'));
    const probe = document.createElement('span');
    probe.style.background =
      rule.style.getPropertyValue('background-color') || rule.style.getPropertyValue('background');
    slider.parentElement.appendChild(probe);
    const color = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return color;
  };
  return pairs.map(([name, selector, what]) => {
    const el = document.querySelector(selector);
    if (!el) return [name, null];
    const inside = backgroundOf(el);
    const outside = el.parentElement ? backgroundOf(el.parentElement) : inside;
    if (what === 'color') return [name, ratio(over(parse(getComputedStyle(el).color), inside), inside)];
    if (what === 'accent') {
      const accent = getComputedStyle(document.documentElement).getPropertyValue('--win-accent').trim();
      const hex = accent.match(/[0-9a-f]{2}/gi).map((h) => parseInt(h, 16));
      return [name, ratio({ r: hex[0], g: hex[1], b: hex[2], a: 1 }, inside)];
    }
    const line =
      what === 'track'
        ? over(parse(trackColor(el)), inside)
        : over(parse(getComputedStyle(el)[what.replace(/-(\w)/g, (_, c) => c.toUpperCase())]), inside);
    return [name, Math.min(ratio(line, inside), ratio(line, outside))];
  });
}

test('every text and every boundary a user must see has its contrast in both themes', async (t) => {
  const failures = [];
  const table = [];
  for (const theme of ['light', 'dark']) {
    const ratios = await page.run(
      async (theme, pairs, measureSrc) => {
        document.documentElement.setAttribute('data-theme', theme);
        // Borders change colour over 0.1 s: measure once the transitions have ended.
        await new Promise((resolve) => requestAnimationFrame(resolve));
        await Promise.all(
          document
            .getAnimations()
            .filter((a) => a instanceof CSSTransition)
            .map((a) => a.finished.catch(() => {})),
        );
        return new Function(`return (${measureSrc})`)()(pairs);
      },
      theme,
      PAIRS,
      measure.toString(),
    );
    ratios.forEach(([name, value], i) => {
      const minimum = PAIRS[i][3];
      table.push(`${theme.padEnd(5)} ${name.padEnd(36)} ${value === null ? 'missing' : value.toFixed(2)}`);
      if (value === null || value < minimum)
        failures.push(`${theme} ${name}: ${value === null ? 'missing' : value.toFixed(2)} < ${minimum}`);
    });
  }
  t.diagnostic(table.join('\n'));
  assert.deepEqual(failures, []);
});
