// Small helpers: escaping, sizes and dates, icons, texts shown in elements.
import { currentLang, t } from './texts.js';

export function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Rounds in whole tenths of a kilobyte / hundredths of a megabyte with integer
// arithmetic, so halfway values always go up (1280 bytes is 1.3 KB).
export function formatBytes(size = 0) {
  if (!size) return '0 KB';
  const writeScaled = (units, digits) => {
    const whole = Math.floor(units / 10 ** digits);
    const fraction = String(units % 10 ** digits).padStart(digits, '0');
    return `${whole}.${fraction}`;
  };
  if (size < 1048576) return `${writeScaled(Math.floor((size * 10 + 512) / 1024), 1)} KB`;
  return `${writeScaled(Math.floor((size * 100 + 524288) / 1048576), 2)} MB`;
}

function dateLocale() {
  return currentLang === 'en' ? 'en-US' : 'it-IT';
}

// The same fields toLocaleString shows by default; one formatter per locale,
// since building one per call dominates a redraw of many cards.
const DATE_TIME_FIELDS = {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
  second: 'numeric',
};
const dateFormatters = new Map();

export function formatDate(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return date.toLocaleString(dateLocale());
  const locale = dateLocale();
  if (!dateFormatters.has(locale)) dateFormatters.set(locale, new Intl.DateTimeFormat(locale, DATE_TIME_FIELDS));
  return dateFormatters.get(locale).format(date);
}

// The icon of that name as stroked inline markup.
export function iconSvg(name, size = 16, className = '') {
  const cls = className ? ` class="${className}"` : '';
  return `<svg${cls} width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICON_PATHS[name]}</svg>`;
}

// Inner drawings of the stroked icons, on a 24-unit square.
export const ICON_PATHS = {
  padlock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  magnifier: '<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  document: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M9 13h6M9 17h6"/>',
  pulse: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z"/>',
  upload: '<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/><path d="M12 15V4M7 9l5-5 5 5"/>',
  download: '<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/><path d="M12 4v11M7 10l5 5 5-5"/>',
  bin: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v5M14 11v5"/>',
  pencil: '<path d="M15 4l5 5L9 20H4v-5z"/><path d="M13 6l5 5"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3"/>',
  eye: '<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.01"/>',
  dots: '<circle cx="12" cy="5" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="12" cy="19" r="1"/>',
  success: '<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.5 2.5L16 9.5"/>',
  error: '<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5v.01"/>',
};

export function errorText(err) {
  return (err && err.message) || String(err);
}

// Texts that a language switch should translate again keep their key; others lose it.
export function showKeyedText(el, key) {
  el.dataset.i18n = key;
  el.textContent = t(key);
}

export function showPlainText(el, text) {
  delete el.dataset.i18n;
  el.textContent = text;
}

// WebKitGTK tells a screen reader of a live region's change only when its elements change; a
// text changed in place goes unheard. A text to be heard becomes the region's one new line (an
// alert line is heard at once, before what is queued); `announce: false` changes the text of
// the line in place (of the region, before its first line), unheard.
export function writeLiveText(region, text, { announce = true, alert = false } = {}) {
  if (!announce) {
    (region.querySelector(':scope > .win-live-line') || region).textContent = text;
    return;
  }
  const line = document.createElement('div');
  line.className = 'win-live-line';
  if (alert) line.setAttribute('role', 'alert');
  line.textContent = text;
  region.replaceChildren(line);
}

// Where an arrow key, Home or End moves from `current` in a row of choices that wraps
// round; null for any other key.
const ARROW_STEPS = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
export function itemAfterKey(items, current, key) {
  if (key === 'Home') return items[0] ?? null;
  if (key === 'End') return items[items.length - 1] ?? null;
  const step = ARROW_STEPS[key];
  if (!step || !items.length) return null;
  const at = items.indexOf(current);
  return items[(at + step + items.length) % items.length];
}

// An error line tied to a field describes it (aria-describedby); an input is invalid while an
// error line (is-error, not is-hidden) describes it.
export function tieError(field, line) {
  field.setAttribute('aria-describedby', describedByWith(field, line.id, true));
  refreshInvalid(field);
}

export function untieError(field, line) {
  const ids = describedByWith(field, line.id, false);
  if (ids) field.setAttribute('aria-describedby', ids);
  else field.removeAttribute('aria-describedby');
  refreshInvalid(field);
}

export function refreshInvalid(field) {
  if (!(field instanceof HTMLInputElement)) return;
  const ids = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
  const wrong = ids.some((id) => {
    const line = document.getElementById(id);
    return line && line.classList.contains('is-error') && !line.classList.contains('is-hidden');
  });
  if (wrong) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
}

function describedByWith(field, id, present) {
  const ids = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter((other) => other && other !== id);
  if (present) ids.push(id);
  return ids.join(' ');
}

// Laid out: neither it nor a container of it is hidden, so a screen reader can reach it.
export function isShown(el) {
  return el.getClientRects().length > 0;
}
