// The file manager's grid: cards, filter and order, drawn from the store's summaries.
import { t } from './texts.js';
import { escapeHtml, formatBytes, formatDate, iconSvg, showKeyedText, showPlainText } from './helpers.js';
import { switchView } from './shell.js';
import { countOf, expiryTimeOf } from './vault-crypto.js';
import { loadVaultSummaries } from './store-db.js';
import { SAVE_NAME_UNSAFE_RUN } from './saving.js';

const FM_DEFAULT_SORT = 'date-desc';

// The filter and the order, for this run only.
let fmSearchTerm = '';
let fmSortMode = FM_DEFAULT_SORT;
// Card element -> the record's own key, which may not be text (an imported id can be a number).
export const fmCardIds = new WeakMap();
// Vault summary -> its card element and the markup it was made from. A summary is replaced
// by every write of its record, so a drawing reuses each card whose markup is unchanged and
// the engine restyles only new cards: a keystroke mostly removes cards from the grid.
const fmCards = new WeakMap();

// The shown name: displayName, else fileName, else empty. Imported records may hold any JSON here.
export function fmCardName(record) {
  const name = record.displayName || record.fileName;
  return name ? String(name) : '';
}

// Folds every run of unsafe characters to one "-"; an empty name becomes "vault".
export function foldSaveName(name) {
  return (name ? String(name) : 'vault').replace(SAVE_NAME_UNSAFE_RUN, '-');
}

function vaultBadges(record) {
  const now = Date.now();
  const badges = [];
  // Read as the opening check reads it, so a refused vault always shows why.
  const expiry = expiryTimeOf(record.expiresAt);
  if (!Number.isNaN(expiry)) {
    badges.push(expiry <= now ? { label: t('fm.expired'), danger: true } : { label: formatDate(record.expiresAt) });
  }
  const maxOpens = countOf(record.maxOpens);
  if (maxOpens > 0) {
    const left = maxOpens - countOf(record.openCount);
    badges.push(
      left <= 0
        ? { label: t('fm.opensExhausted'), danger: true }
        : { label: t('fm.opensLeft', { n: left }), warning: left <= 1 },
    );
  }
  badges.push({ label: `AES-${record.keyLength}` });
  return badges;
}

// An unchanged count is left alone: a new text would lay out the page, grid included, again.
function updateFmCount(n) {
  for (const id of ['fmCount', 'statusFileCount']) {
    const el = document.getElementById(id);
    if (el.textContent !== String(n)) el.textContent = String(n);
  }
}

const createdTime = (record) => new Date(record.createdAt).getTime();
const sizeOf = (record) => Number(record.size) || 0;
const compareNames = (a, b) => fmCardName(a).localeCompare(fmCardName(b));
const FM_SORTS = {
  'date-desc': (a, b) => createdTime(b) - createdTime(a),
  'date-asc': (a, b) => createdTime(a) - createdTime(b),
  'name-asc': compareNames,
  'name-desc': (a, b) => compareNames(b, a),
  'size-desc': (a, b) => sizeOf(b) - sizeOf(a),
  'size-asc': (a, b) => sizeOf(a) - sizeOf(b),
};

// Filters and sorts a copy; the sort is stable, so ties keep the store's id order.
function visibleFmRecords(records, term, mode) {
  const needle = term.toLowerCase();
  const kept = needle ? records.filter((r) => fmCardName(r).toLowerCase().includes(needle)) : records.slice();
  return kept.sort(FM_SORTS[mode] || FM_SORTS[FM_DEFAULT_SORT]);
}

function fmCardHtml(record) {
  const name = escapeHtml(fmCardName(record));
  const badges = vaultBadges(record)
    .map((b) => {
      const mark = b.danger ? ' is-danger' : b.warning ? ' is-warning' : '';
      return `<li class="win-fm-badge${mark}">${escapeHtml(b.label)}</li>`;
    })
    .join('');
  return `
    <div class="win-fm-card" data-id="${escapeHtml(String(record.id))}">
      <div class="win-fm-card__top">
        <div class="win-fm-card__icon">${iconSvg('padlock', 18)}</div>
        <div class="win-fm-card__body">
          <p class="win-fm-card__name" data-role="name" title="${name}">${name}</p>
          <p class="win-fm-card__meta">${escapeHtml(formatBytes(record.size))} · ${escapeHtml(formatDate(record.createdAt))}</p>
        </div>
        <button type="button" class="win-icon-btn win-fm-menu-btn" data-role="menu" title="Menu" aria-haspopup="menu" aria-expanded="false">${iconSvg('dots', 14)}</button>
      </div>
      <ul class="win-fm-card__badges" role="list">${badges}</ul>
      <div class="win-fm-card__actions">
        <button type="button" class="win-btn win-btn--accent" data-role="unlock">${iconSvg('padlock', 14, 'win-btn__icon')}<span>${t('fm.open')}</span></button>
        <button type="button" class="win-icon-btn" data-role="download" title="${t('fm.download')}">${iconSvg('download', 14)}</button>
        <button type="button" class="win-icon-btn is-danger" data-role="delete" title="${t('fm.delete')}">${iconSvg('bin', 14)}</button>
      </div>
    </div>`;
}

function showFmEmptyState(searching) {
  const empty = document.getElementById('fmEmpty');
  showKeyedText(empty.querySelector('.win-empty__title'), searching ? 'fm.noResults' : 'fm.emptyTitle');
  const text = empty.querySelector('.win-empty__text');
  if (searching) showPlainText(text, '');
  else showKeyedText(text, 'fm.emptyText');
  empty.classList.remove('is-hidden');
}

// The card elements of the summaries in their order: kept ones as they are, the others made
// from their markup in one parse.
function fmCardElements(summaries) {
  const markup = summaries.map(fmCardHtml);
  const missing = [];
  const elements = summaries.map((summary, i) => {
    const kept = fmCards.get(summary);
    if (kept && kept.html === markup[i]) return kept.element;
    missing.push(i);
    return null;
  });
  const parser = document.createElement('template');
  parser.innerHTML = missing.map((i) => markup[i]).join('');
  Array.from(parser.content.children).forEach((element, k) => {
    const i = missing[k];
    elements[i] = element;
    fmCards.set(summaries[i], { html: markup[i], element });
    fmCardIds.set(element, summaries[i].id);
  });
  return elements;
}

// Makes `wanted` the children of `parent` in that order, leaving in place those already there.
function placeChildren(parent, wanted) {
  const keep = new Set(wanted);
  for (const child of Array.from(parent.children)) if (!keep.has(child)) child.remove();
  let next = parent.firstElementChild;
  for (const element of wanted) {
    if (element === next) next = next.nextElementSibling;
    else parent.insertBefore(element, next);
  }
}

// Started without waiting by every caller; overlapping drawings each redraw the whole grid.
export async function renderFileManager() {
  let summaries;
  try {
    summaries = await loadVaultSummaries();
  } catch {
    return; // the view keeps what it showed
  }
  updateFmCount(summaries.length);
  const shown = visibleFmRecords(summaries, fmSearchTerm, fmSortMode);
  const grid = document.getElementById('fmGrid');
  const focused = focusedFmControl(grid);
  if (shown.length === 0) {
    grid.replaceChildren();
    showFmEmptyState(fmSearchTerm !== '');
  } else {
    document.getElementById('fmEmpty').classList.add('is-hidden');
    placeChildren(grid, fmCardElements(shown));
  }
  if (focused && !grid.contains(document.activeElement)) refocusFmControl(grid, focused);
}

// The card control holding the focus, as its card's id and place and its role.
function focusedFmControl(grid) {
  const el = document.activeElement;
  const card = el && grid.contains(el) ? el.closest('.win-fm-card') : null;
  if (!card || !el.dataset.role) return null;
  return { id: fmCardIds.get(card), at: Array.from(grid.children).indexOf(card), role: el.dataset.role };
}

// A card drawn anew (renamed, its badges changed) takes over the focus its old element held;
// for a card that left the grid (deleted, filtered out) the card now in its place takes it, or
// the last one; with none left, the search box when searching, else the import button.
function refocusFmControl(grid, { id, at, role }) {
  const cards = Array.from(grid.children);
  const card = cards.find((el) => fmCardIds.get(el) === id) || cards[Math.min(at, cards.length - 1)];
  const target = card
    ? card.querySelector(`[data-role="${role}"]`)
    : document.getElementById(fmSearchTerm ? 'fmSearch' : 'fmImportBtn');
  target?.focus();
}

export function onFmSearchInput(event) {
  fmSearchTerm = event.target.value;
  renderFileManager();
}

// The title-bar search also feeds the filter; it never reads back from the view's own box.
export function onGlobalSearchInput(event) {
  const value = event.target.value;
  fmSearchTerm = value;
  document.getElementById('fmSearch').value = value;
  if (value !== '') switchView('filemanager');
  renderFileManager();
}

export function onFmSortChange(event) {
  fmSortMode = event.target.value;
  renderFileManager();
}
